#include "cli/terminal_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/text.hpp"

namespace veldan::cli {

namespace {

constexpr std::string_view ELLIPSIS = "…";
constexpr char32_t REPLACEMENT = U'\uFFFD';

// Control characters take the columns printable() shows them in. For the rest, the rule
// terminals follow (the one of wcwidth): marks drawn over the character before, format
// characters and the jamo that join a Hangul syllable take no column; wide and fullwidth
// East Asian characters take two; everything else one.
std::size_t columns_of(char32_t point) {
    const auto c = static_cast<UChar32>(point);
    if (c < 0x20 || c == 0x7F) return 2;
    if (c >= 0x80 && c < 0xA0) return 1;
    if (c == 0x00AD) return 1;  // the soft hyphen is drawn
    if (c == 0x200B || (c >= 0x1160 && c <= 0x11FF)) return 0;
    switch (u_charType(c)) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_FORMAT_CHAR:
            return 0;
        default:
            break;
    }
    const auto width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace

std::string printable(std::string_view text) {
    const auto points = core::to_code_points(text);
    std::u32string shown;
    shown.reserve(points.size());
    for (const char32_t point : points) {
        if (point < 0x20 || point == 0x7F) {
            shown += U'^';
            shown += static_cast<char32_t>(point ^ 0x40);
        } else if (point >= 0x80 && point < 0xA0) {
            shown += REPLACEMENT;
        } else {
            shown += point;
        }
    }
    return core::from_code_points(shown);
}

std::size_t display_columns(std::string_view text) {
    std::size_t total = 0;
    for (const char32_t point : core::to_code_points(text)) total += columns_of(point);
    return total;
}

std::string fit_start(std::string_view text, std::size_t columns) {
    const auto points = core::to_code_points(text);
    std::size_t used = 0;
    std::size_t kept = 0;
    // Marks take no column, so they stay with the character they belong to.
    for (; kept < points.size(); ++kept) {
        const auto width = columns_of(points[kept]);
        if (used + width > columns) break;
        used += width;
    }
    return core::from_code_points(std::u32string_view(points).substr(0, kept));
}

std::string fit_end(std::string_view text, std::size_t columns) {
    if (display_columns(text) <= columns) return std::string(text);
    const std::size_t ellipsis = display_columns(ELLIPSIS);
    if (columns < ellipsis) return {};
    const auto points = core::to_code_points(text);
    std::size_t used = ellipsis;
    std::size_t start = points.size();
    while (start > 0) {
        const auto width = columns_of(points[start - 1]);
        if (used + width > columns) break;
        used += width;
        --start;
    }
    // A mark cannot open the kept part: it would be drawn over the ellipsis.
    while (start < points.size() && columns_of(points[start]) == 0) ++start;
    return std::string(ELLIPSIS) + core::from_code_points(std::u32string_view(points).substr(start));
}

}  // namespace veldan::cli
