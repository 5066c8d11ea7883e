// The program's Unicode helpers on Windows, answered by the system's own language support
// instead of ICU, which has no Windows build to link against here. Only what the Windows
// build's platform layer uses is here; the rest serves the engine and the reports, which that
// build leaves out.
#ifdef _WIN32

#include <array>

#include "core/text.hpp"
#include "core/win32.hpp"

namespace veldan::core {
namespace {

std::string map_case(std::string_view text, DWORD flags) {
    const std::wstring wide = widen(text);
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    // Linguistic casing with the invariant locale: the same answer on every machine, whatever
    // its language, and not the file system's narrower table.
    flags |= LCMAP_LINGUISTIC_CASING;
    const int count = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.c_str(), size, nullptr, 0, nullptr, nullptr, 0);
    if (count <= 0) return std::string(text);
    std::wstring mapped(static_cast<std::size_t>(count), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.c_str(), size, mapped.data(), count, nullptr, nullptr, 0);
    return narrow(mapped);
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    constexpr std::array<char32_t, 9> singles = {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A)) return true;
    for (const char32_t single : singles) {
        if (single == c) return true;
    }
    return false;
}

}  // namespace

std::string lower(std::string_view text) { return map_case(text, LCMAP_LOWERCASE); }

std::string upper(std::string_view text) { return map_case(text, LCMAP_UPPERCASE); }

std::u32string to_code_points(std::string_view text) {
    const std::wstring wide = widen(text);
    std::u32string out;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const char32_t unit = static_cast<char16_t>(wide[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size()) {
            const char32_t low = static_cast<char16_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        out.push_back(unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : unit);
    }
    return out;
}

std::string from_code_points(std::u32string_view code_points) {
    std::string out;
    for (char32_t c : code_points) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string trim(std::string_view text) {
    const std::u32string points = to_code_points(text);
    std::size_t begin = 0;
    std::size_t end = points.size();
    while (begin < end && is_white_space(points[begin])) ++begin;
    while (end > begin && is_white_space(points[end - 1])) --end;
    return from_code_points(std::u32string_view(points).substr(begin, end - begin));
}

}  // namespace veldan::core

#endif
