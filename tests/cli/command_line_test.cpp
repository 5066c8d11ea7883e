// What every veldan-cli command answers on its command line, before it does anything: its help,
// the version, and the option it most likely meant.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string_view>

#include "cli/command_line.hpp"
#include "cli_process.hpp"
#include "support/temp_dir.hpp"

namespace veldan::testing {
namespace {

namespace fs = std::filesystem;

// Calls the suggestion rule directly, without starting a process, against a short list of options.
// The whole answer is compared, so the wording and the final mark count too: a question when there
// is a near option, a full stop when there is none.
TEST(CommandLine, AMisspeltOptionIsAnsweredWithTheNearestOne) {
    static constexpr std::array<std::string_view, 5> KNOWN = {"--dest", "--primary", "--folder", "--no-folder",
                                                              "--defer-check"};
    struct Case {
        const char* given;
        const char* message;
    };
    // The near misses are two letters swapped, a letter left out, a name cut short and a dash left
    // out. "--zebra" and "--x" resemble nothing in the list enough, and must get no guess.
    for (const Case& c : {Case{"--dset", "--dset: opção desconhecida; você quis dizer --dest?"},
                          Case{"--primay", "--primay: opção desconhecida; você quis dizer --primary?"},
                          Case{"--defer", "--defer: opção desconhecida; você quis dizer --defer-check?"},
                          Case{"--nofolder", "--nofolder: opção desconhecida; você quis dizer --no-folder?"},
                          Case{"--zebra", "--zebra: opção desconhecida."}, Case{"--x", "--x: opção desconhecida."}}) {
        EXPECT_EQ(cli::unknown_option(c.given, KNOWN), c.message);
    }
}

// Points the program's data directory at a folder the fixture names but never creates, so its mere
// existence after a run shows that a command touched its data.
class CommandLineProcess : public ::testing::Test {
protected:
    // Must stay declared before env, whose initializer already uses this path; members are built
    // in the order of declaration.
    TempDir temp;
    std::map<std::string, std::string> env{{"LOCALAPPDATA", (temp / "local").string()}};
};

// Asking for help wins wherever it stands on the line: "-h" after a source and a destination still
// prints the usage and starts no backup.
TEST_F(CommandLineProcess, EveryCommandAnswersHelpAndVersionWithoutTouchingItsData) {
    for (const std::vector<std::string>& line : {std::vector<std::string>{"--help"},
                                                {"backup", "--help"},
                                                {"backup", "/cartão", "--dest", "/x", "-h"},
                                                {"call", "--help"},
                                                {"audit", "--help"},
                                                {"engine", "run", "--help"}}) {
        const auto result = run_cli(line, env);
        EXPECT_EQ(result.status, 0) << line[0] << result.err;
        EXPECT_NE(result.out.find("Uso:"), std::string::npos) << result.out;
        // The leading line break ties the heading to the start of a line, and the status table
        // must follow it directly.
        EXPECT_NE(result.out.find("\nSaída:\n  0  concluído"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_NE(run_cli({"backup", "--help"}, env).out.find("--no-folder"), std::string::npos);
    EXPECT_NE(run_cli({"backup", "--help"}, env).out.find("--mhl xxh128|xxh64|md5|sha1|off"), std::string::npos);
    EXPECT_NE(run_cli({"audit", "--help"}, env).out.find("--seal"), std::string::npos);
    EXPECT_NE(run_cli({"call", "--help"}, env).out.find("--wait"), std::string::npos);

    const auto version = run_cli({"--version"}, env);
    ASSERT_EQ(version.status, 0) << version.err;
    // The version is asked of the program as a whole: after a command, or a command and its
    // argument, the answer is the same text.
    for (const std::vector<std::string>& line : {std::vector<std::string>{"backup", "--version"}, {"call", "jobs", "--version"}}) {
        EXPECT_EQ(run_cli(line, env).out, version.out) << line[0];
    }
    EXPECT_FALSE(fs::exists(temp / "local"));
}

// Checks through the real process what the first test checks on the function, with the options
// each command really has.
TEST_F(CommandLineProcess, AnUnknownOptionIsRefusedWithASuggestion) {
    struct Case {
        std::vector<std::string> line;
        const char* refusal;
    };
    for (const Case& c : {Case{{"backup", "/cartão", "--dset", "/x", "--no-folder"}, "--dset: opção desconhecida; você quis dizer --dest?"},
                          Case{{"call", "jobs", "--wiat"}, "--wiat: opção desconhecida; você quis dizer --wait?"},
                          Case{{"audit", "m.json", "--uot", "/x"}, "--uot: opção desconhecida; você quis dizer --out?"},
                          Case{{"audit", "pasta", "--sael"}, "--sael: opção desconhecida; você quis dizer --seal?"},
                          Case{{"backup", "/cartão", "--dest", "/x", "--no-folder", "--mhll", "md5"},
                               "--mhll: opção desconhecida; você quis dizer --mhl?"},
                          Case{{"engine", "run", "--sumary", "c.json"},
                               "--sumary: opção desconhecida; você quis dizer --summary?"}}) {
        const auto result = run_cli(c.line, env);
        EXPECT_EQ(result.status, 2) << c.line[0];
        // rfind with position 0 is a starts-with test, so the command may print more after the
        // refusal.
        EXPECT_EQ(result.err.rfind(c.refusal, 0), 0u) << result.err;
        EXPECT_EQ(result.out, "");
    }
    EXPECT_FALSE(fs::exists(temp / "local"));
}

}  // namespace
}  // namespace veldan::testing
