// veldan-cli backup on a real pseudo-terminal: the bars drawn and redrawn in place, Ctrl-C
// typed at the keyboard, odd names, narrow terminals, and what the screen shows at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "cli_terminal.hpp"
#include "support/temp_dir.hpp"

namespace veldan::testing {
namespace {

namespace fs = std::filesystem;

// The display's own redraw: up to the first bar line, then clear to the end of the screen.
const std::regex REDRAW("\x1b\\[[0-9]+F\x1b\\[J");
const std::regex BAR("\\[[#-]{5,}\\]");
// What stays of a bar, whole or cut by a wrap.
const std::regex BAR_PIECE("\\[[#-]{5,}");

// Names a card or an operator may well hand over: accents composed and decomposed, East Asian
// characters and an emoji (two columns each), control characters, a name near the limit.
const std::vector<std::string> ODD_NAMES = {
    "DCIM/Ação e reflexão.JPG",
    "DCIM/Cerimo\xcc\x82nia decomposta.JPG",
    "DCIM/写真_😀.JPG",
    "DCIM/linha\nquebrada.JPG",
    "DCIM/escape\x1b[2J\x1b]0;titulo\x07.JPG",
    "DCIM/" + std::string(60, 'n') + "_nome_muito_longo_" + std::string(60, 'o') + ".MOV",
};
const std::string ODD_DESTINATION = "destino \x1b[31mvermelho\x1b[0m com um nome bem comprido para um terminal";

class BackupOnTerminal : public ::testing::Test {
protected:
    TempDir tree;
    std::map<std::string, std::string> env{{"LOCALAPPDATA", (tree / "appdata").string()}};

    fs::path card() const { return tree / "card"; }
    std::string dest(const std::string& name) const {
        fs::create_directories(tree / name);
        return (tree / name).string();
    }
    void SetUp() override {
        for (const auto& name : ODD_NAMES) write_file(card() / name, name);
    }
    std::vector<std::string> partial_files() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(tree.path())) {
            if (entry.path().filename().string().find(".veldan-partial-") != std::string::npos) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }
};

bool has_row(const std::vector<std::string>& rows, const std::string& start) {
    return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) { return row.starts_with(start); });
}

std::string joined(const std::vector<std::string>& rows) {
    std::string text;
    for (const auto& row : rows) text += row + "\n";
    return text;
}

// What the operator sees once the command has ended: its final lines, no piece of a bar left
// behind by a redraw that went wrong, and nothing a name made the terminal do.
void expect_clean_screen(const CliResult& result, std::size_t columns, const std::string& final_line) {
    Screen screen(columns);
    screen.feed(result.out);
    const auto rows = screen.rows();
    EXPECT_TRUE(has_row(rows, final_line)) << joined(rows);
    for (const auto& row : rows) {
        EXPECT_FALSE(row.starts_with("  arquivo:") || std::regex_search(row, BAR_PIECE)) << "left over: " << row << "\n"
                                                                                   << joined(rows);
    }
    EXPECT_TRUE(screen.unknown().empty()) << screen.unknown().front() << "\n" << joined(rows);
}

TEST_F(BackupOnTerminal, ARunDrawsItsBarsAndEndsWithItsFinalLines) {
    write_file(card() / "DCIM/clip.MP4", std::string(12 * 1024 * 1024, 'c'));
    struct SizeCase {
        TerminalSize size;
        std::size_t shown_columns;  // the width a terminal that tells none is drawn for
    };
    const std::vector<SizeCase> cases = {{{80, 24}, 80}, {{36, 24}, 36}, {{0, 0}, 80}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.columns) + " columns");
        const auto folder = "Evento" + std::to_string(c.size.columns);
        const auto result = run_cli_on_terminal({"backup", card().string(), "--primary", dest("principal"), "--dest",
                                                 dest(ODD_DESTINATION), "--folder", folder},
                                                env, c.size);
        ASSERT_EQ(result.status, 0) << result.out;
        EXPECT_TRUE(std::regex_search(result.out, BAR)) << "bars drawn\n" << result.out;
        EXPECT_TRUE(std::regex_search(result.out, REDRAW)) << "and redrawn in place\n" << result.out;
        EXPECT_NE(result.out.find("\r\n"), std::string::npos);
        expect_clean_screen(result, c.shown_columns, "Estado final: VERIFIED");
        for (const auto& name : ODD_NAMES) {
            EXPECT_EQ(read_file(tree / ODD_DESTINATION / folder / name), name) << name;
        }
    }
}

// Many small files keep the copy going well after the first bar names one of them; Ctrl-C is
// typed then, as the operator would.
TEST_F(BackupOnTerminal, CtrlCMidCopyEndsTheRunCleanly) {
    for (int i = 0; i < 2000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "DCIM/100/IMG_%04d.JPG", i);
        write_file(card() / name, std::string(4096, static_cast<char>('a' + i % 26)));
    }
    for (const TerminalSize size : {TerminalSize{80, 24}, TerminalSize{40, 12}}) {
        SCOPED_TRACE(std::to_string(size.columns) + " columns");
        const auto folder = "Evento" + std::to_string(size.columns);
        bool typed = false;
        const auto result = run_cli_on_terminal(
            {"backup", card().string(), "--primary", dest("principal"), "--folder", folder}, env, size,
            [&](const std::string& output) -> std::string {
                if (typed) return "";
                // A file line naming a file ("  arquivo 3 de 14: name"): the copy is under way.
                for (auto at = output.find("  arquivo "); !typed && at != std::string::npos;
                     at = output.find("  arquivo ", at + 1)) {
                    const auto label_end = output.find(": ", at);
                    const auto next = label_end == std::string::npos ? output.size() : label_end + 2;
                    if (next < output.size() && output[next] != '\r') typed = true;
                }
                return typed ? "\x03" : "";
            });
        ASSERT_TRUE(typed) << result.out;
        EXPECT_EQ(result.status, 1) << result.out;
        expect_clean_screen(result, size.columns, "Estado final: CANCELLED");
        Screen screen(size.columns);
        screen.feed(result.out);
        EXPECT_TRUE(has_row(screen.rows(), "Cancelando o backup...")) << joined(screen.rows());
        EXPECT_EQ(partial_files(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(tree / "principal" / folder / "DCIM/100/IMG_1999.JPG")) << "cut short";
    }
}

// On a terminal a missing folder name is asked for, and the copy goes into the named folder.
TEST_F(BackupOnTerminal, AMissingFolderNameIsAskedFor) {
    bool typed = false;
    const auto result = run_cli_on_terminal({"backup", card().string(), "--dest", dest("b")}, env, {80, 24},
                                            [&](const std::string& output) -> std::string {
                                                if (typed || output.find("Enter para desistir: ") == std::string::npos) {
                                                    return "";
                                                }
                                                typed = true;
                                                return "Batizado Lia\r";
                                            });
    ASSERT_TRUE(typed) << result.out;
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(fs::exists(tree / "b/Batizado Lia" / ODD_NAMES.front())) << result.out;

    const auto given_up = run_cli_on_terminal({"backup", card().string(), "--dest", dest("c")}, env, {80, 24},
                                              [](const std::string& output) -> std::string {
                                                  return output.ends_with("Enter para desistir: ") ? "\r" : "";
                                              });
    EXPECT_EQ(given_up.status, 2) << given_up.out;
    EXPECT_TRUE(fs::is_empty(tree / "c"));
}

// Off a terminal nothing changes: scripts and logs get every name as it is.
TEST_F(BackupOnTerminal, OffATerminalNamesAreWrittenAsTheyAre) {
    const auto result = run_cli({"backup", card().string(), "--dest", dest(ODD_DESTINATION), "--folder", "Evento"}, env);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("  " + (tree / ODD_DESTINATION / "Evento").string() + "\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(" DCIM/linha\nquebrada.JPG\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("\x1b[J"), std::string::npos) << "nothing redrawn";
}

}  // namespace
}  // namespace veldan::testing
