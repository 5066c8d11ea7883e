// Cleaning, measuring, fitting and wrapping of text for the PDF writer.
#include "reports/pdf.hpp"

#include "core/text.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace veldan::reports {
namespace {

// Helvetica advance widths in thousandths of an em for the codes 32 to 126 under
// WinAnsiEncoding. Code 39 is the straight quote (191) and 96 the grave accent (333), not the
// curly quotes StandardEncoding puts there.
constexpr std::array<int, 95> HELV = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,   //  !"#$%&'()*+,-./
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,   // 0123456789:;<=>?
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // @ABCDEFGHIJKLMNO
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,   // PQRSTUVWXYZ[\]^_
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,   // `abcdefghijklmno
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,        // pqrstuvwxyz{|}~
};

// What a character without its own entry measures: the width of a digit, a fair average for
// the accented capitals, dashes and symbols that reach here.
constexpr int FALLBACK_WIDTH = 556;
constexpr char32_t ELLIPSIS = U'\u2026';

bool in_helv(char32_t c) { return c >= 32 && c <= 126; }

// The first character of the compatibility decomposition: the base letter of an accented
// letter, "f" for the ligature "ﬁ", "." for the ellipsis.
char32_t base_of(char32_t c) {
    const std::u32string decomposed = core::to_code_points(core::nfkd(core::from_code_points(std::u32string_view(&c, 1))));
    return decomposed.empty() ? c : decomposed.front();
}

// Helvetica width of one character in thousandths of an em.
int units(char32_t c) {
    if (in_helv(c)) return HELV[c - 32];
    const char32_t base = base_of(c);
    return in_helv(base) ? HELV[base - 32] : FALLBACK_WIDTH;
}

// Points for `count` characters whose Helvetica widths add up to `sum`. Measuring a whole text
// and measuring it piece by piece both end here, so fit() decides exactly as text_width()
// would for the same text.
double points(long sum, std::size_t count, double size, Font font) {
    if (font == Font::F3) return static_cast<double>(count) * 0.6 * size;
    const double helvetica = static_cast<double>(sum) / 1000 * size;
    return font == Font::F2 ? helvetica * 1.06 : helvetica;
}

double width_of(std::u32string_view text, double size, Font font) {
    long sum = 0;
    for (char32_t c : text) sum += units(c);
    return points(sum, text.size(), size, font);
}

std::u32string clean_points(std::string_view text) {
    std::u32string out;
    for (char32_t c : core::to_code_points(text)) {
        if (c == U'\r' || c == U'\n') {
            out.push_back(U' ');
        } else if (core::cp1252_byte(c)) {
            out.push_back(c);
        } else {
            const char32_t base = base_of(c);
            out.push_back(base < 0x80 ? base : U'?');
        }
    }
    return out;
}

}  // namespace

std::string clean(std::string_view text) { return core::from_code_points(clean_points(text)); }

double text_width(std::string_view text, double size, Font font) {
    return width_of(core::to_code_points(text), size, font);
}

std::string fit(std::string_view text, double width, double size, Font font) {
    const std::u32string cleaned = clean_points(text);
    if (width_of(cleaned, size, font) <= width) return core::from_code_points(cleaned);

    // Each character is measured once; dropping one from the start takes its width off the sum.
    std::vector<int> widths;
    widths.reserve(cleaned.size());
    long rest = 0;
    for (char32_t c : cleaned) {
        widths.push_back(units(c));
        rest += widths.back();
    }
    const int ellipsis = units(ELLIPSIS);
    std::size_t start = 0;
    while (start < cleaned.size() && points(ellipsis + rest, 1 + cleaned.size() - start, size, font) > width) {
        rest -= widths[start];
        ++start;
    }
    return core::from_code_points(std::u32string(1, ELLIPSIS) + cleaned.substr(start));
}

std::string fit_start(std::string_view text, double width, double size, Font font) {
    std::u32string kept = clean_points(text);
    if (width_of(kept, size, font) <= width) return core::from_code_points(kept);
    while (!kept.empty() && width_of(kept + ELLIPSIS, size, font) > width) kept.pop_back();
    return core::from_code_points(kept + ELLIPSIS);
}

std::vector<std::string> wrap(std::string_view text, double width, double size, Font font) {
    const std::string cleaned = clean(text);
    std::vector<std::string> lines;
    std::string line;
    std::size_t begin = 0;
    while (begin <= cleaned.size()) {
        std::size_t end = cleaned.find(' ', begin);
        if (end == std::string::npos) end = cleaned.size();
        const std::string word = cleaned.substr(begin, end - begin);
        begin = end + 1;

        std::string candidate = core::trim(line + " " + word);
        if (line.empty() || text_width(candidate, size, font) <= width) {
            line = std::move(candidate);
        } else {
            lines.push_back(std::move(line));
            line = word;
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));

    for (std::string& finished : lines) finished = fit(finished, width, size, font);
    if (lines.empty()) lines.emplace_back();
    return lines;
}

}  // namespace veldan::reports
