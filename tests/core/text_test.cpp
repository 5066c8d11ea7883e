#include "core/text.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <optional>
#include <ostream>
#include <string>

#include "support/printable.hpp"

namespace veldan::core {
namespace {

struct Mapping {
    const char* text;
    const char* expected;
};

void PrintTo(const Mapping& m, std::ostream* out) { *out << veldan::testing::printable(m.text); }

class Casefold : public ::testing::TestWithParam<Mapping> {};

TEST_P(Casefold, IsFullUnicodeFolding) { EXPECT_EQ(casefold(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Names, Casefold,
    ::testing::Values(Mapping{"Straße", "strasse"}, Mapping{"STRASSE", "strasse"}, Mapping{"DCIM/AÇÃO.JPG", "dcim/ação.jpg"},
                      Mapping{"ΣΑΣ \xCE\xB1\xCF\x82", "\xCF\x83\xCE\xB1\xCF\x83 \xCE\xB1\xCF\x83"}, Mapping{"ﬁle", "file"}, Mapping{"İ", "i\xCC\x87"},
                      Mapping{"System Volume Information", "system volume information"},
                      Mapping{"$RECYCLE.BIN", "$recycle.bin"}));

// Lower case is not case folding: the scan sorts by lower case, conflicts compare folded.
TEST(Casefold, DiffersFromLowerCaseWhereItMatters) {
    EXPECT_EQ(lower("Straße"), "straße");
    EXPECT_EQ(casefold("Straße"), casefold("STRASSE"));
    EXPECT_NE(lower("Straße"), lower("STRASSE"));
}

class LowerUpper : public ::testing::TestWithParam<Mapping> {};

TEST_P(LowerUpper, RoundTripPortugueseLetters) {
    EXPECT_EQ(lower(GetParam().text), GetParam().expected);
    EXPECT_EQ(upper(GetParam().expected), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Words, LowerUpper,
                         ::testing::Values(Mapping{"AÇÃO", "ação"}, Mapping{"ÁGUA É ÓTIMA", "água é ótima"},
                                           Mapping{"PÊSSEGO, AVÔ, ÀS", "pêssego, avô, às"},
                                           Mapping{"MÍDIA ÚNICA Õ", "mídia única õ"}, Mapping{"IMG_0001.JPG", "img_0001.jpg"}));

TEST(LowerUpper, UseFullMappings) {
    EXPECT_EQ(upper("straße"), "STRASSE");
    EXPECT_EQ(upper("ﬁm"), "FIM");
    EXPECT_EQ(lower("ΟΔΟΣ"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // final sigma
    EXPECT_EQ(lower("İ"), "i\xCC\x87");
}

// A Turkish default locale would turn "I" into dotless "ı" if the mapping followed it.
TEST(LowerUpper, IgnoreTheProcessLocale) {
    const icu::Locale saved = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    const std::string lowered = lower("DIRETÓRIO I");
    const std::string uppered = upper("diretório i");
    const std::string folded = casefold("I");
    icu::Locale::setDefault(saved, status);
    EXPECT_EQ(lowered, "diretório i");
    EXPECT_EQ(uppered, "DIRETÓRIO I");
    EXPECT_EQ(folded, "i");
}

class Nfkd : public ::testing::TestWithParam<Mapping> {};

TEST_P(Nfkd, DecomposesForCompatibility) { EXPECT_EQ(nfkd(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Characters, Nfkd,
                         ::testing::Values(Mapping{"ﬁ", "fi"}, Mapping{"é", "e\xCC\x81"}, Mapping{"ç", "c\xCC\xA7"},
                                           Mapping{"ő", "o\xCC\x8B"}, Mapping{"①", "1"}, Mapping{"Ａ", "A"},
                                           Mapping{"…", "..."}, Mapping{"½", "1\xE2\x81\x84" "2"}, Mapping{"ł", "ł"},
                                           Mapping{"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"}, Mapping{"", ""}));

class Trim : public ::testing::TestWithParam<Mapping> {};

TEST_P(Trim, RemovesUnicodeWhiteSpaceAtTheEndsOnly) { EXPECT_EQ(trim(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Texts, Trim,
    ::testing::Values(Mapping{" \t\r\n Casamento Ana \r\n", "Casamento Ana"},
                      Mapping{"\xC2\xA0" "Ensaio\xC2\xA0" "2024\xC2\xA0", "Ensaio\xC2\xA0" "2024"},  // U+00A0
                      Mapping{"\xE3\x80\x80" "撮影\xE3\x80\x80", "撮影"},                              // U+3000
                      Mapping{"\xE2\x80\x83x\xC2\x85", "x"},                                      // U+2003, U+0085
                      Mapping{"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is no space
                      Mapping{" \xC2\xA0\xE3\x80\x80 ", ""}, Mapping{"", ""}, Mapping{"ação", "ação"}));

struct Count {
    const char* text;
    std::size_t code_points;
};

void PrintTo(const Count& c, std::ostream* out) { *out << veldan::testing::printable(c.text); }

class CodePoints : public ::testing::TestWithParam<Count> {};

TEST_P(CodePoints, CountsCodePointsNotBytes) { EXPECT_EQ(code_point_count(GetParam().text), GetParam().code_points); }

INSTANTIATE_TEST_SUITE_P(Texts, CodePoints,
                         ::testing::Values(Count{"", 0}, Count{"abc", 3}, Count{"ação", 4}, Count{"e\xCC\x81", 2},
                                           Count{"\xF0\x9F\x93\xB7", 1}, Count{"撮影", 2}, Count{"a\xFF" "b", 3}));

TEST(CodePoints, LongNameOfTwoByteLetters) {
    std::string name;
    for (int i = 0; i < 150; ++i) name += "ç";
    EXPECT_EQ(code_point_count(name), 150u);
    EXPECT_EQ(code_point_count(name + "a"), 151u);
}

TEST(CodePoints, ConvertBothWays) {
    const std::string text = "aç€\xF0\x9F\x93\xB7";
    const std::u32string points = to_code_points(text);
    EXPECT_EQ(points, (std::u32string{U'a', U'ç', U'€', U'\U0001F4F7'}));
    EXPECT_EQ(from_code_points(points), text);
}

TEST(CodePoints, InvalidInputBecomesReplacementCharacters) {
    EXPECT_EQ(to_code_points("a\xFF"), (std::u32string{U'a', U'\uFFFD'}));
    EXPECT_EQ(from_code_points(std::u32string{U'a', char32_t{0xD800}, char32_t{0x110000}}),
              "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// File names from disks are bytes; only well-formed UTF-8 can be recorded as it is.
TEST(Utf8, TellsWellFormedTextFromStrayBytes) {
    for (const char* good : {"", "IMG_0001.JPG", "Férias/ação €.jpg", "\xF0\x9F\x93\xB7"}) {
        EXPECT_TRUE(is_valid_utf8(good)) << veldan::testing::printable(good);
    }
    // A Latin-1 letter, a cut sequence, an overlong slash, a surrogate, past U+10FFFF.
    for (const char* bad : {"F\xE9rias", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << veldan::testing::printable(bad);
    }
}

TEST(Utf8, PrefixNeverCutsACharacter) {
    EXPECT_EQ(utf8_prefix("ação", 10), "ação");
    EXPECT_EQ(utf8_prefix("ação", 3), "aç");
    EXPECT_EQ(utf8_prefix("ação", 2), "a");
    EXPECT_EQ(utf8_prefix("a\xF0\x9F\x93\xB7" "b", 4), "a");
    EXPECT_EQ(utf8_prefix("a\xF0\x9F\x93\xB7" "b", 5), "a\xF0\x9F\x93\xB7");
    EXPECT_EQ(utf8_prefix("abc", 0), "");
}

struct Cp1252Case {
    char32_t code_point;
    std::optional<std::uint8_t> byte;
};

void PrintTo(const Cp1252Case& c, std::ostream* out) {
    *out << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c.code_point) << std::dec;
}

class Cp1252 : public ::testing::TestWithParam<Cp1252Case> {};

TEST_P(Cp1252, ByteOfOneCodePoint) { EXPECT_EQ(cp1252_byte(GetParam().code_point), GetParam().byte); }

INSTANTIATE_TEST_SUITE_P(
    CodePoints, Cp1252,
    ::testing::Values(Cp1252Case{U'€', 0x80}, Cp1252Case{U'ç', 0xE7}, Cp1252Case{U'ã', 0xE3},
                      Cp1252Case{U'…', 0x85}, Cp1252Case{U'—', 0x97}, Cp1252Case{U'·', 0xB7},
                      Cp1252Case{U'A', 0x41}, Cp1252Case{U'\t', 0x09}, Cp1252Case{U'\0', 0x00},
                      Cp1252Case{U'~', 0x7E}, Cp1252Case{char32_t{0x7F}, 0x7F},
                      Cp1252Case{U'ÿ', 0xFF}, Cp1252Case{U'中', std::nullopt}, Cp1252Case{U'ő', std::nullopt},
                      Cp1252Case{U'ł', std::nullopt}, Cp1252Case{U'\U0001F4F7', std::nullopt},
                      Cp1252Case{char32_t{0xD800}, std::nullopt}, Cp1252Case{char32_t{0x110000}, std::nullopt}));

}  // namespace
}  // namespace veldan::core
