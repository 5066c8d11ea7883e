/*
 * Checks that arguments joined into one Windows command line come apart again unchanged. The same
 * list of difficult arguments goes through windows_command_line and is then split in two ways: by
 * CommandLineToArgvW inside the test, and by the C runtime of a program really started through
 * run_hidden. That program prints what it received in hexadecimal, and the helpers here turn its
 * output back into strings for comparison.
 */
#include <gtest/gtest.h>

#include "core/win32.hpp"
#include <shellapi.h>

#include <filesystem>
#include <string>
#include <vector>

#include "devices/windows_command_line.hpp"
#include "devices/windows_process.hpp"
#include "windows_fixture.hpp"

namespace veldan::windows_tests {
namespace {

using devices::windows_command_line;

// Arguments that break naive quoting: blanks, quotes, backslashes before quotes and at the
// end, empty ones, and text beyond ASCII.
const std::vector<std::string> HOSTILE = {
    "",
    " ",
    "plain",
    "two words",
    "tab\there",
    "line\nbreak",
    "\"",
    "\"\"",
    "say \"oi\"",
    "x\"y z",
    "\\",
    "\\\\",
    "ends\\",
    "ends\\\\",
    "C:\\Meus Dados\\",
    "\\\"",
    "a\\\"b",
    "a\\\\\"b c",
    "quote at end\"",
    "-Filter 'Index = 3'",
    "& | < > ^ %PATH%",
    "Cartão de memória 😀",
};

// CommandLineToArgvW returns the pointers and the text in a single block, so the strings are
// copied out before one LocalFree releases it.
std::vector<std::string> windows_split(const std::string& line) {
    int count = 0;
    wchar_t** parts = CommandLineToArgvW(core::widen(line).c_str(), &count);
    std::vector<std::string> split;
    for (int i = 0; i < count; ++i) split.push_back(core::narrow(parts[i]));
    LocalFree(parts);
    return split;
}

// Two digits make one byte: `c3a3` gives 0xC3 0xA3, the UTF-8 form of `ã`. Empty text gives an
// empty string.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// The stand-in's lines, each an argument as its C runtime handed it over.
std::vector<std::string> arguments_received(const devices::ProcessRun& run) {
    std::vector<std::string> received;
    std::size_t start = 0;
    for (std::size_t end; (end = run.output.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = run.output.substr(start, end - start);
        // The C runtime writes `\n` as `\r\n` on a text-mode stream. A line left empty is kept,
        // since it stands for an empty argument.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        received.push_back(from_hex(line));
    }
    return received;
}

// `C:\Meus Dados\` shows the difficulty: the blank calls for quotes, and the final backslash must
// then be doubled or it would escape the closing quote.
TEST(WindowsCommandLineRoundTrip, EachHostileArgumentComesBackFromCommandLineToArgvW) {
    for (const std::string& argument : HOSTILE) {
        const std::string line = windows_command_line("C:\\Program Files\\VELDAN\\veldan.exe", {argument});
        const std::vector<std::string> split = windows_split(line);
        // An empty argument written without quotes would vanish and leave one part. The assertion
        // also guards the indexing below.
        ASSERT_EQ(split.size(), 2u) << line;
        EXPECT_EQ(split[0], "C:\\Program Files\\VELDAN\\veldan.exe") << line;
        EXPECT_EQ(split[1], argument) << line;
    }
}

// Wrong quoting can also swallow the next argument, which shows only when several stand together.
TEST(WindowsCommandLineRoundTrip, AllArgumentsAtOnceComeBackInOrder) {
    std::vector<std::string> expected = {"C:\\veldan.exe"};
    expected.insert(expected.end(), HOSTILE.begin(), HOSTILE.end());
    EXPECT_EQ(windows_split(windows_command_line("C:\\veldan.exe", HOSTILE)), expected);
}

// The same line through a real process start and the started program's own C runtime, from
// a program whose path has blanks and non-ASCII letters in it.
TEST(WindowsCommandLineRoundTrip, AStartedProgramReceivesEveryArgumentUnchanged) {
    TempFolder folder;
    const std::filesystem::path program = folder.path() / L"Pasta com espaço" / L"veldan stand in.exe";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(core::widen(stand_in()), program);

    std::vector<std::string> arguments = {"arguments"};
    arguments.insert(arguments.end(), HOSTILE.begin(), HOSTILE.end());
    const devices::ProcessRun run =
        devices::run_hidden(core::narrow(program.native()), arguments, std::chrono::seconds(30));
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(arguments_received(run), HOSTILE);
}

}  // namespace
}  // namespace veldan::windows_tests
