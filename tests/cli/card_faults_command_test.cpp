// veldan-cli backup from a card that lies, as an operator would meet one: the command's last
// word and its exit status never call a copy good that differs from the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "cli_process.hpp"
#include "core/json.hpp"
#include "support/fault_card.hpp"
#include "support/temp_dir.hpp"

namespace veldan::testing {
namespace {

namespace fs = std::filesystem;

const std::string CLIP = "DCIM/CLIP.MP4";
const std::string PHOTO = "DCIM/IMG_0001.JPG";

// Bytes that differ from block to block, so a block read twice or out of place shows.
std::string content(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + (i >> 12));
    return bytes;
}

// A direct copy to two destinations, or an ingest into a primary folder then a distribution.
struct Mode {
    const char* name;
    std::vector<std::string> folders;  // the destinations, the primary first when there is one
    bool primary;
};
const std::vector<Mode> MODES = {{"direct", {"b", "c"}, false}, {"primary", {"principal", "d"}, true}};

class CardFaultsCommand : public ::testing::Test {
protected:
    TempDir tree;

    fs::path files() const { return tree / "files"; }
    void SetUp() override {
        write_file(files() / CLIP, content(3 * (1 << 20) + 77, 'c'));
        write_file(files() / PHOTO, content(5000, 'p'));
    }

    CliResult backup(const FaultCard& card, const Mode& mode) const {
        std::vector<std::string> args = {"backup", card.path().string(), "--folder", "Evento"};
        for (std::size_t i = 0; i < mode.folders.size(); ++i) {
            fs::create_directories(tree / mode.folders[i]);
            args.push_back(mode.primary && i == 0 ? "--primary" : "--dest");
            args.push_back((tree / mode.folders[i]).string());
        }
        // Each mode on a data directory of its own: no job of another case waits in its queue.
        return run_cli(args, {{"LOCALAPPDATA", (tree / ("appdata-" + std::string(mode.name))).string()}});
    }
    fs::path copy_of(const Mode& mode, std::size_t folder, const std::string& relative) const {
        return tree / mode.folders[folder] / "Evento" / relative;
    }

    // The outcome of `relative` in the manifest of destination `folder`; null without one.
    core::Json manifest_outcome(const Mode& mode, std::size_t folder, const std::string& relative) const {
        const fs::path manifest = tree / mode.folders[folder] / "Evento" / "VELDAN_REPORT.json";
        if (!fs::exists(manifest)) return nullptr;
        const core::Json document = core::json_parse(read_file(manifest));
        for (const auto& row : document["files"]) {
            if (row["relative"] == relative && !row["destinations"].empty()) return row["destinations"].front();
        }
        return nullptr;
    }

    // Nothing published under a file's name, nor anything a manifest calls verified, differs
    // from the card, and no partial file is left; returns whether every destination holds
    // every file as the card does.
    bool expect_only_true_copies(const Mode& mode) const {
        bool complete = true;
        for (std::size_t f = 0; f < mode.folders.size(); ++f) {
            for (const auto& relative : {CLIP, PHOTO}) {
                const core::Json outcome = manifest_outcome(mode, f, relative);
                if (outcome.is_object() && !outcome.value("verified_sha256", "").empty() &&
                    outcome.value("error", "").empty()) {
                    EXPECT_TRUE(fs::exists(copy_of(mode, f, relative))) << outcome.dump();
                }
            }
            for (const auto& relative : {CLIP, PHOTO}) {
                const fs::path copy = copy_of(mode, f, relative);
                if (!fs::exists(copy)) {
                    complete = false;
                    continue;
                }
                const bool same = read_file(copy) == read_file(files() / relative);
                EXPECT_TRUE(same) << "differs from the card: " << copy;
                complete = complete && same;
            }
            const fs::path root = tree / mode.folders[f];
            for (const auto& entry : list_tree(root)) {
                EXPECT_EQ(entry.find(".veldan-partial-"), std::string::npos) << root / entry;
            }
        }
        return complete;
    }
    static bool has_line(const CliResult& result, const std::string& start) {
        const auto lines = result.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.starts_with(start); });
    }
};

TEST_F(CardFaultsCommand, ACardThatAnswersOneReadWronglyIsNeverReportedVerifiedWithADifferentCopy) {
    for (const auto& mode : MODES) {
        SCOPED_TRACE(mode.name);
        FaultCard card(files(), "flip read 2 " + CLIP + "\n");
        if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();

        const auto result = backup(card, mode);
        EXPECT_TRUE(card.lied()) << "the fault never played";
        const bool complete = expect_only_true_copies(mode);
        if (result.status == 0) {
            EXPECT_TRUE(has_line(result, "Estado final: VERIFIED")) << result.out;
            EXPECT_TRUE(complete) << "exit 0 with a copy missing or different from the card\n" << result.out;
        } else {
            EXPECT_EQ(result.status, 1) << result.out << result.err;
            EXPECT_FALSE(has_line(result, "Estado final: VERIFIED")) << result.out;
        }
    }
}

TEST_F(CardFaultsCommand, AReadErrorEndsTheCommandFailedWithTheOtherFilesCopied) {
    for (const auto& mode : MODES) {
        SCOPED_TRACE(mode.name);
        FaultCard card(files(), "eio 1048576 " + CLIP + "\n");
        if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();

        const auto result = backup(card, mode);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_FALSE(has_line(result, "Estado final: VERIFIED")) << result.out;
        EXPECT_FALSE(has_line(result, "Estado final: COPIED")) << result.out;
        const core::Json outcome = manifest_outcome(mode, 0, CLIP);
        ASSERT_TRUE(outcome.is_object()) << result.out;
        EXPECT_EQ(outcome["status"], "ERRO");
        EXPECT_NE(outcome["error"].get<std::string>().find(std::strerror(EIO)), std::string::npos) << outcome["error"];
        expect_only_true_copies(mode);
        EXPECT_TRUE(fs::exists(copy_of(mode, 0, PHOTO))) << result.out;
        for (std::size_t f = 0; f < mode.folders.size(); ++f) EXPECT_FALSE(fs::exists(copy_of(mode, f, CLIP)));
    }
}

}  // namespace
}  // namespace veldan::testing
