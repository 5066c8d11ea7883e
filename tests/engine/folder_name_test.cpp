/*
 * Pins down the contract of validate_folder_name: which names come back trimmed and which are
 * refused, and with which message. Two tables drive it. Rows of Accepted compare the returned
 * string, while rows of Refused go through refusal(), which turns the thrown
 * core::BackupInputError into its text so that accepted and refused names can both be compared as
 * plain strings. Several refused rows break more than one rule at once and so fix the order of the
 * checks: length, then characters and ending, then reserved names.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "engine/config.hpp"

namespace veldan::engine {
namespace {

// Compared in full with the error text, so a change of wording in the validator must be made here
// too. An absent name, an empty one, "." and ".." all share this length message.
const std::string LENGTH_MESSAGE = "Use um nome de pasta com 1 a 150 caracteres.";
const std::string INVALID_MESSAGE = "Nome inválido: não use / \\ : * ? \" < > | nem ponto/espaço no final.";
const std::string RESERVED_MESSAGE = "Esse nome de pasta é reservado pelo Windows.";

// Joins whole strings, so a multi-byte piece stays intact: repeat("é", 150) is 150 characters in
// 300 bytes. Zero or negative times gives an empty string.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The message a name is refused with, or "" when it is accepted.
std::string refusal(const std::optional<std::string>& value, bool allow_empty = false) {
    try {
        validate_folder_name(value, allow_empty);
    } catch (const core::BackupInputError& error) {
        // Only this error type becomes text; any other exception leaves the helper and fails the
        // test that called it.
        return error.what();
    }
    // The empty string stands for acceptance, so a message expected by a Refused row must not be
    // empty.
    return "";
}

struct Accepted {
    std::string given;
    std::string returned;
};

class FolderNameAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(FolderNameAccepted, ReturnsTheTrimmedName) {
    EXPECT_EQ(validate_folder_name(GetParam().given), GetParam().returned);
}

// The padded row of 150 letters is 154 characters long as given and passes only because the four
// outer spaces are dropped before counting.
INSTANTIATE_TEST_SUITE_P(
    FolderName, FolderNameAccepted,
    ::testing::Values(Accepted{"Evento", "Evento"}, Accepted{"  Casamento Ana  ", "Casamento Ana"},
                      // Unicode white space (no-break space, ideographic space, line break) is trimmed too.
                      Accepted{"\u00A0\tEnsaio\u3000\n", "Ensaio"}, Accepted{"Ensaio São João", "Ensaio São João"},
                      // 150 code points, 300 bytes: the limit counts characters, not bytes.
                      Accepted{repeat("é", 150), repeat("é", 150)}, Accepted{repeat("a", 150), repeat("a", 150)},
                      // Counted after trimming.
                      Accepted{"  " + repeat("a", 150) + "  ", repeat("a", 150)}, Accepted{".oculta", ".oculta"},
                      Accepted{"a.b", "a.b"},
                      // Only the exact device names are reserved.
                      Accepted{"COM0", "COM0"}, Accepted{"LPT0", "LPT0"}, Accepted{"CONFIG", "CONFIG"},
                      Accepted{"COM1A", "COM1A"}, Accepted{"COM10", "COM10"}, Accepted{"AUXILIAR.x", "AUXILIAR.x"},
                      Accepted{"x.CON", "x.CON"}, Accepted{"COM", "COM"}));

struct Refused {
    std::string name;
    // Optional so that the Null row can pass std::nullopt, a different input from the empty string
    // of the Empty row.
    std::optional<std::string> given;
    std::string message;
};

class FolderNameRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(FolderNameRefused, WithTheRuleItBreaks) { EXPECT_EQ(refusal(GetParam().given), GetParam().message); }

// The last argument names each case after its row, so names must be unique and made of letters,
// digits or underscores. The Nul row gives its length, 3, because a plain literal would end at the
// zero byte and arrive as "a". In the control rows the letter z ends the hex escape; a letter from
// a to f would be read as part of it.
INSTANTIATE_TEST_SUITE_P(
    FolderName, FolderNameRefused,
    ::testing::Values(
        Refused{"Null", std::nullopt, LENGTH_MESSAGE}, Refused{"Empty", "", LENGTH_MESSAGE},
        Refused{"OnlySpaces", "   ", LENGTH_MESSAGE}, Refused{"OneDot", ".", LENGTH_MESSAGE},
        Refused{"TwoDots", "..", LENGTH_MESSAGE}, Refused{"OneDotInSpaces", "  .  ", LENGTH_MESSAGE},
        Refused{"Ascii151", repeat("a", 151), LENGTH_MESSAGE}, Refused{"Accented151", repeat("é", 151), LENGTH_MESSAGE},
        // The length is checked before the characters.
        Refused{"LongWithBadCharacter", repeat("a", 150) + "<", LENGTH_MESSAGE},
        Refused{"ThreeDots", "...", INVALID_MESSAGE}, Refused{"EndsWithDot", "Evento.", INVALID_MESSAGE},
        Refused{"EndsWithDotBeforeSpaces", "Evento.  ", INVALID_MESSAGE}, Refused{"LessThan", "a<b", INVALID_MESSAGE},
        Refused{"GreaterThan", "a>b", INVALID_MESSAGE}, Refused{"Colon", "C:fotos", INVALID_MESSAGE},
        Refused{"Slash", "a/b", INVALID_MESSAGE}, Refused{"Backslash", "a\\b", INVALID_MESSAGE},
        Refused{"Bar", "a|b", INVALID_MESSAGE}, Refused{"Question", "a?b", INVALID_MESSAGE},
        Refused{"Star", "a*b", INVALID_MESSAGE}, Refused{"DoubleQuote", "a\"b", INVALID_MESSAGE},
        Refused{"Tab", "a\tb", INVALID_MESSAGE}, Refused{"Control01", "a\x01z", INVALID_MESSAGE},
        Refused{"Control1F", "a\x1Fz", INVALID_MESSAGE}, Refused{"Nul", std::string("a\0b", 3), INVALID_MESSAGE},
        // The characters are checked before the reserved names.
        Refused{"ReservedWithBadCharacter", "CON<", INVALID_MESSAGE},
        Refused{"ReservedEndingWithDot", "con.", INVALID_MESSAGE}, Refused{"Con", "CON", RESERVED_MESSAGE},
        Refused{"ConLower", "con", RESERVED_MESSAGE}, Refused{"ConWithExtension", "con.fotos", RESERVED_MESSAGE},
        Refused{"Aux", "Aux", RESERVED_MESSAGE}, Refused{"NulName", "nul.tar.gz", RESERVED_MESSAGE},
        Refused{"Prn", "PRN", RESERVED_MESSAGE}, Refused{"Com1", "Com1", RESERVED_MESSAGE},
        Refused{"Com9", "COM9", RESERVED_MESSAGE}, Refused{"Lpt1", "lpt1", RESERVED_MESSAGE},
        Refused{"Lpt9WithExtension", "lpt9.x", RESERVED_MESSAGE},
        Refused{"ReservedInSpaces", "  con  ", RESERVED_MESSAGE}),
    [](const ::testing::TestParamInfo<Refused>& info) { return info.param.name; });

// The flag turns an empty result into a valid answer, whether the input was absent, empty or only
// white space. A lone dot is still refused, so it does not count as empty.
TEST(FolderName, EmptyNameOnlyWhenAllowed) {
    EXPECT_EQ(validate_folder_name("", true), "");
    EXPECT_EQ(validate_folder_name(" \t ", true), "");
    EXPECT_EQ(validate_folder_name(std::nullopt, true), "");
    // Allowing an empty name relaxes nothing else.
    EXPECT_EQ(refusal(".", true), LENGTH_MESSAGE);
    EXPECT_EQ(refusal("a:b", true), INVALID_MESSAGE);
    EXPECT_EQ(refusal("PRN", true), RESERVED_MESSAGE);
    EXPECT_EQ(validate_folder_name(" Evento ", true), "Evento");
}

// Checks the exception type on its own, once for a bad character and once for an empty name
// without the flag.
TEST(FolderName, RefusalIsABackupInputError) {
    EXPECT_THROW(validate_folder_name("a|b"), core::BackupInputError);
    EXPECT_THROW(validate_folder_name(""), core::BackupInputError);
}

}  // namespace
}  // namespace veldan::engine
