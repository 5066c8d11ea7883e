#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "devices/windows_command_line.hpp"

namespace veldan::devices {
namespace {

struct QuoteCase {
    std::string name;
    std::string argument;
    std::string quoted;
};

void PrintTo(const QuoteCase& value, std::ostream* out) { *out << value.name; }

class QuoteWindowsArgument : public ::testing::TestWithParam<QuoteCase> {};

// The expected forms are those the Windows C runtime turns back into the argument.
TEST_P(QuoteWindowsArgument, SurvivesTheRuntimesSplitting) {
    EXPECT_EQ(quote_windows_argument(GetParam().argument), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, QuoteWindowsArgument,
    ::testing::Values(QuoteCase{"Plain", "-NoProfile", "-NoProfile"},
                      QuoteCase{"PathWithoutBlanks", "C:\\Windows\\System32", "C:\\Windows\\System32"},
                      QuoteCase{"Empty", "", "\"\""}, QuoteCase{"Blank", "a b", "\"a b\""},
                      QuoteCase{"Tab", "a\tb", "\"a\tb\""},
                      QuoteCase{"Quote", "say \"oi\"", "\"say \\\"oi\\\"\""},
                      QuoteCase{"BackslashBeforeQuote", "a\\\"b", "\"a\\\\\\\"b\""},
                      QuoteCase{"BackslashesInside", "C:\\Meus Dados\\x", "\"C:\\Meus Dados\\x\""},
                      QuoteCase{"TrailingBackslash", "C:\\Meus Dados\\", "\"C:\\Meus Dados\\\\\""},
                      QuoteCase{"SingleQuotes", "-Filter 'Index = 3'", "\"-Filter 'Index = 3'\""},
                      QuoteCase{"NonAscii", "throw 'não'", "\"throw 'não'\""}),
    [](const auto& info) { return info.param.name; });

TEST(WindowsCommandLine, JoinsProgramAndArgumentsWithSpaces) {
    EXPECT_EQ(windows_command_line("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                                   {"-NoProfile", "-Command", "Get-Disk -Number 3"}),
              "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile -Command \"Get-Disk -Number "
              "3\"");
}

}  // namespace
}  // namespace veldan::devices
