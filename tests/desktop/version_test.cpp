// Both programs answer --version with the label of their release record and nothing else: no
// display, no data directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/cli_process.hpp"
#include "support/temp_dir.hpp"

namespace veldan::testing {
namespace {

namespace fs = std::filesystem;

// Runs both programs against every release record in a fresh directory, then compares exit status,
// stdout and the start of stderr, and checks that no data directory appeared.
TEST(Version, BothProgramsPrintTheLabelOfTheirRelease) {
    struct Case {
        const char* record;  // nullptr: no release.json
        int status;
        std::string out;
        std::string err_start;
    };
    // Build 7 is printed padded to four digits, 0007. A missing record still exits 0 with the
    // pending label, while a record without a build exits 1 and prints nothing on stdout.
    const Case cases[] = {
        {R"({"version": "0.11.2", "build": 7})", 0, "v0.11.2 (build 0007)\n", ""},
        {nullptr, 0, "Em validação · versão pendente\n", ""},
        {R"({"version": "0.11.2"})", 1, "", "Registro de versão inválido ("},
    };
    for (const char* program : {VELDAN_CLI, VELDAN_APP}) {
        for (const Case& c : cases) {
            TempDir temp;
            // Made even when there is no record, so that case lacks only release.json, not the
            // folder.
            fs::create_directories(temp / "resources");
            if (c.record != nullptr) write_file(temp / "resources" / "release.json", c.record);
            const auto result = run_program(program, {"--version"},
                                            {{"VELDAN_RESOURCES", (temp / "resources").string()},
                                             {"LOCALAPPDATA", (temp / "local").string()},
                                             {"DISPLAY", ""},
                                             {"WAYLAND_DISPLAY", ""}});
            // A null record needs the substitute text, since appending a null pointer to a string
            // is undefined.
            const std::string where = std::string(program) + " with " + (c.record ? c.record : "no record");
            EXPECT_EQ(result.status, c.status) << where << "\n" << result.err;
            EXPECT_EQ(result.out, c.out) << where;
            // rfind from position 0 can match only at the start, so the detail after the
            // parenthesis may vary.
            EXPECT_EQ(result.err.rfind(c.err_start, 0), 0u) << where << "\n" << result.err;
            EXPECT_FALSE(fs::exists(temp / "local")) << where;
        }
    }
}

}  // namespace
}  // namespace veldan::testing
