#include "reports/pdf.hpp"

#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veldan::reports {
namespace {

TEST(PdfTextWidth, AbcInEachFont) {
    EXPECT_NEAR(text_width("abc", 10, Font::F1), 16.12, 1e-9);
    EXPECT_NEAR(text_width("abc", 10, Font::F2), 17.0872, 1e-9);
    EXPECT_NEAR(text_width("abc", 10, Font::F3), 18.0, 1e-9);
    EXPECT_NEAR(text_width("abc", 10), 16.12, 1e-9);
}

TEST(PdfTextWidth, CharactersMeasureAsHelveticaUnderWinAnsi) {
    struct Case {
        std::string text;
        double units;
    };
    const std::vector<Case> cases = {
        {" ", 278},
        {"'", 191},  // the straight quote, not StandardEncoding's curly one
        {"`", 333},  // the grave accent, likewise
        {"@", 1015},
        {"~", 584},
        {"1/2", 556 + 278 + 556},
        {"ç", 500},       // as c
        {"ã", 556},       // as a
        {"Ç", 722},       // as C
        {"ﬁ", 278},       // as f
        {"…", 278},       // as a full stop, its first decomposed character
        {"·", 556},       // middle dot: no ASCII decomposition
        {"—", 556},       // em dash
        {"€", 556},       // euro sign
        {"\t", 556},      // control character
        {"\x7f", 556},    // delete, just past the table
        {"ł", 556},       // outside Windows-1252, no ASCII base
        {"😀", 556},
        {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(text_width(c.text, 1000, Font::F1), c.units, 1e-9) << c.text;
        EXPECT_NEAR(text_width(c.text, 1000, Font::F2), c.units * 1.06, 1e-9) << c.text;
    }
}

TEST(PdfTextWidth, CourierCountsCharactersNotBytes) {
    EXPECT_NEAR(text_width("ção—😀", 10, Font::F3), 5 * 6.0, 1e-9);
}

TEST(PdfClean, KeepsWindows1252AndReducesTheRest) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"Relatório de cópia — 5 € · OK… ™ Œ ½ «»", "Relatório de cópia — 5 € · OK… ™ Œ ½ «»"},
        {"tab\there\x01", "tab\there\x01"},  // control characters have codes in the code page
        {"ﬁm", "fm"},                         // ligature to its first letter only
        {"ő", "o"},
        {"łódź", "?ódz"},
        {"①ℌ", "1H"},
        {"a\u2007b", "a b"},                  // figure space decomposes to a space
        {"e\u0301", "e?"},                    // a lone combining mark has no ASCII base
        {"a😀😀b", "a??b"},                    // one "?" per code point
        {"日本", "??"},
        {"a\r\nb\nc\rd", "a  b c d"},
        {"bad \xff byte", "bad ? byte"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean(c.input), c.expected) << c.input;
}

// In F3 at 10 points every character is 6 points wide, "…" included.
TEST(PdfFit, CutsTheStartBehindAnEllipsis) {
    struct Case {
        std::string text;
        double width;
        Font font;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"abcdefghij", 100, Font::F3, "abcdefghij"},
        {"abcdefghij", 26, Font::F3, "…hij"},
        {"abcdefghij", 59.9, Font::F3, "…cdefghij"},
        {"abcdefghij", 6.5, Font::F3, "…"},  // the ellipsis alone fits, no character with it
        {"abcdefghij", 5, Font::F3, "…"},    // narrower than the ellipsis
        {"abcdefghij", 0, Font::F3, "…"},
        {"abcdefghij", -1, Font::F3, "…"},
        {"", 0, Font::F3, ""},
        // "…c" is (278 + 500) / 1000 × 10 = 7.78 points in F1, 8.2468 in F2.
        {"abc", 7.8, Font::F1, "…c"},
        {"abc", 7.7, Font::F1, "…"},
        {"abc", 8.25, Font::F2, "…c"},
        {"abc", 8.24, Font::F2, "…"},
        {"a\nł", 100, Font::F1, "a ?"},
        {"cartão\nł😀xyz", 37, Font::F3, "…??xyz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit(c.text, c.width, 10, c.font), c.expected) << c.text << " in " << c.width;
    }
}

TEST(PdfFit, TextExactlyAsWideAsTheLimitIsKept) {
    const std::string text = "Relatório de backup e verificação SHA-256";
    for (Font font : {Font::F1, Font::F2, Font::F3}) {
        const double width = text_width(text, 8.5, font);
        EXPECT_EQ(fit(text, width, 8.5, font), text);
        EXPECT_NE(fit(text, width - 0.01, 8.5, font), text);
    }
}

// For every width the result is the longest tail of the text that fits behind "…".
TEST(PdfFit, KeepsTheLongestTailThatFits) {
    const std::string text = "E:/Cartão Nº 2/DCIM/100CANON/IMG_0001 — cópia.CR3";
    const std::u32string points = core::to_code_points(text);
    const double size = 8;
    for (Font font : {Font::F1, Font::F2, Font::F3}) {
        const double full = text_width(text, size, font);
        for (double width = 0; width < full + 5; width += 0.5) {
            const std::string result = fit(text, width, size, font);
            if (width >= full) {
                EXPECT_EQ(result, text);
                continue;
            }
            const std::u32string got = core::to_code_points(result);
            ASSERT_FALSE(got.empty());
            ASSERT_EQ(got.front(), U'…') << result;
            const std::u32string tail = got.substr(1);
            ASSERT_LT(tail.size(), points.size());
            ASSERT_EQ(points.substr(points.size() - tail.size()), tail) << result;
            if (!tail.empty()) {
                EXPECT_LE(text_width(result, size, font), width) << result;
            }
            const std::u32string longer = U"…" + points.substr(points.size() - tail.size() - 1);
            EXPECT_GT(text_width(core::from_code_points(longer), size, font), width) << result;
        }
    }
}

TEST(PdfWrap, BreaksAtSpacesAndFitsEachLine) {
    struct Case {
        std::string text;
        double width;
        std::vector<std::string> expected;
    };
    // F3 at 10 points: 6 points a character, so a width of 32 holds five.
    const std::vector<Case> cases = {
        {"", 32, {""}},
        {"    ", 32, {""}},
        {"aa bb cc dd", 32, {"aa bb", "cc dd"}},
        {"aa bb cc dd", 1000, {"aa bb cc dd"}},
        {"a   b", 32, {"a b"}},          // runs of spaces collapse
        {"  a b  ", 32, {"a b"}},
        {"a\nb\r\nc", 32, {"a b c"}},     // line breaks are spaces
        {"ab verylongword cd", 32, {"ab", "…word", "cd"}},
        {"verylongword", 32, {"…word"}},
        {"verylongword  ab", 32, {"…word", "ab"}},
        {"ł😀 ő", 32, {"?? o"}},
    };
    for (const Case& c : cases) EXPECT_EQ(wrap(c.text, c.width, 10, Font::F3), c.expected) << c.text;
}

TEST(PdfWrap, ParagraphLinesStayWithinTheWidthAndKeepEveryWord) {
    const std::string note =
        "Cada cópia marcada como verificada foi relida do destino e seu SHA-256 coincide com o da origem. "
        "Isso comprova que os bytes copiados são idênticos aos lidos do cartão no momento do backup.";
    for (Font font : {Font::F1, Font::F2, Font::F3}) {
        const std::vector<std::string> lines = wrap(note, 150, 8.5, font);
        ASSERT_GT(lines.size(), 2u);
        std::string joined;
        for (const std::string& line : lines) {
            EXPECT_LE(text_width(line, 8.5, font), 150) << line;
            EXPECT_FALSE(line.empty());
            if (!joined.empty()) joined += ' ';
            joined += line;
        }
        EXPECT_EQ(joined, note);
        // A line is only broken where the next word would not fit.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            const std::string next_word = lines[i + 1].substr(0, lines[i + 1].find(' '));
            EXPECT_GT(text_width(lines[i] + " " + next_word, 8.5, font), 150) << lines[i];
        }
    }
}

}  // namespace
}  // namespace veldan::reports
