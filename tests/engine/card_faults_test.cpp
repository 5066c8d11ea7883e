// Runs from a card that lies: wrong bytes on one read, read errors, a card pulled out in the
// middle, a slow card. Whatever the card does, a copy the report calls good is the card's file
// byte for byte, and nothing half-copied stays behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "engine/engine.hpp"
#include "engine_fixture.hpp"
#include "support/fault_card.hpp"

namespace veldan::engine {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::FaultCard;
using testing::list_tree;
using testing::read_file;
using testing::write_file;

constexpr std::uint64_t MIB = 1 << 20;
// Below one block, and several blocks with a short last one.
constexpr std::uint64_t SMALL = 3 * MIB + 77;
constexpr std::uint64_t LARGE = 3 * BLOCK_SIZE + 1234;

// Bytes that differ from block to block, so a block read twice or out of place shows.
std::string content(std::uint64_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// How a run spreads the card over its backup folders.
struct Layout {
    const char* name;
    int folders;
    bool fanout;
};
const std::vector<Layout> LAYOUTS = {{"one folder", 1, false}, {"two folders", 2, false}, {"fan-out", 2, true}};

class CardFaults : public testing::EngineTest {
protected:
    // One case's own corner of the tree: the folder the card serves and its backup folders.
    struct Case {
        fs::path files;
        std::vector<fs::path> roots;
        std::vector<std::string> destinations;
    };

    Case make_case(const std::string& name, int folders) const {
        Case c{tree / name / "files", {}, {}};
        for (int f = 0; f < folders; ++f) {
            const fs::path destination = tree / name / ("dest" + std::to_string(f));
            fs::create_directories(destination);
            c.destinations.push_back(destination.string());
            c.roots.push_back(destination / "Evento");
        }
        return c;
    }

    BackupConfig card_config(const FaultCard& card, const Case& c, const Layout& layout) const {
        BackupConfig cfg = config(c.destinations);
        cfg.source = card.path().string();
        cfg.fanout = layout.fanout;
        cfg.retries = 1;
        return cfg;
    }

    static void expect_no_partials(const Case& c) {
        for (const auto& root : c.roots) {
            if (!fs::exists(root)) continue;
            for (const auto& entry : list_tree(root)) {
                EXPECT_EQ(entry.find(".veldan-partial-"), std::string::npos) << root / entry;
            }
        }
    }

    // A copy the report calls good is the card's file, byte for byte; so is anything published
    // under a file's name, whatever its outcome says. Returns the number of good copies.
    static int expect_only_true_copies(const Json& report, const Case& c) {
        int good = 0;
        for (const auto& row : report["files"]) {
            const std::string relative = row["relative"];
            const std::string card_bytes = read_file(c.files / relative);
            for (const auto& root : c.roots) {
                SCOPED_TRACE(relative + " in " + root.string());
                const Json outcome = row["destinations"].value(root.string(), Json());
                const fs::path target = root / relative;
                const bool said_good = outcome.is_object() && outcome.value("error", "x").empty();
                if (said_good) {
                    ++good;
                    EXPECT_TRUE(fs::exists(target)) << outcome.dump();
                }
                if (fs::exists(target)) {
                    EXPECT_TRUE(read_file(target) == card_bytes)
                        << "a copy that differs from the card was published: " << outcome.dump();
                }
            }
        }
        if (report["state"] == STATE_VERIFIED) {
            EXPECT_EQ(good, static_cast<int>(report["files"].size() * c.roots.size())) << report["summary"].dump();
        }
        return good;
    }

    Json run(const BackupConfig& cfg) {
        BackupEngine engine(log.callback());
        return engine.run(cfg);
    }
};

// Different bytes on one read of a file: the hash read and the copy read disagree, and a copy
// that only agrees with the wrong one is never called verified.
TEST_F(CardFaults, AReadWithDifferentBytesNeverGivesAVerifiedCopyThatDiffers) {
    const std::vector<std::string> faults = {"flip read 1", "flip read 4", "flip open 1", "flip open 2"};
    int number = 0;
    for (const auto size : {SMALL, LARGE}) {
        for (const auto& layout : LAYOUTS) {
            for (const auto& fault : faults) {
                SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(size) + " bytes, " + fault);
                const Case c = make_case("case" + std::to_string(++number), layout.folders);
                write_file(c.files / "DCIM/CLIP.MP4", content(size, number));
                write_file(c.files / "DCIM/IMG_0001.JPG", content(5000, number + 100));
                FaultCard card(c.files, fault + " DCIM/CLIP.MP4\n");
                if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();

                const Json report = run(card_config(card, c, layout));
                EXPECT_TRUE(card.lied()) << "the fault never played";
                expect_only_true_copies(report, c);
                expect_no_partials(c);
                EXPECT_NE(report["state"], STATE_INTERNAL_ERROR) << report["warnings"].dump();
            }
        }
    }
}

// The hash read and the copy read are two reads of the card, not one read through memory: a
// card that answers differently is caught only when each of its bytes is asked for twice.
TEST_F(CardFaults, EveryByteOfACopiedFileComesFromTheCardTwice) {
    int number = 0;
    for (const auto& layout : LAYOUTS) {
        SCOPED_TRACE(layout.name);
        const Case c = make_case("case" + std::to_string(++number), layout.folders);
        write_file(c.files / "DCIM/CLIP.MP4", content(LARGE, number));
        write_file(c.files / "DCIM/IMG_0001.JPG", content(SMALL, number + 100));
        write_file(c.files / "DCIM/IMG_0002.JPG", content(700, number + 200));
        FaultCard card(c.files);
        if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();

        const Json report = run(card_config(card, c, layout));
        ASSERT_EQ(report["state"], STATE_VERIFIED) << report["warnings"].dump();
        for (const auto& row : report["files"]) {
            const std::string relative = row["relative"];
            EXPECT_GE(card.least_reads(relative, row["size"]), 2u) << relative;
        }
    }
}

// A file that cannot be read past some point fails with the system's words; the card's other
// files are copied and verified, and nothing of the failed one stays on the destinations.
TEST_F(CardFaults, AReadErrorFailsThatFileAloneWithTheSystemsText) {
    int number = 0;
    for (const auto& layout : LAYOUTS) {
        SCOPED_TRACE(layout.name);
        const Case c = make_case("case" + std::to_string(++number), layout.folders);
        write_file(c.files / "DCIM/A.JPG", content(SMALL, 1));
        write_file(c.files / "DCIM/B.MP4", content(LARGE, 2));
        write_file(c.files / "DCIM/C.JPG", content(9000, 3));
        FaultCard card(c.files, "eio 5000000 DCIM/B.MP4\n");
        if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();

        const Json report = run(card_config(card, c, layout));
        EXPECT_EQ(report["state"], STATE_FAILED);
        ASSERT_EQ(report["files"].size(), 3u);
        for (const auto& row : report["files"]) {
            const std::string relative = row["relative"];
            for (const auto& root : c.roots) {
                SCOPED_TRACE(relative + " in " + root.string());
                const Json& outcome = row["destinations"][root.string()];
                if (relative == "DCIM/B.MP4") {
                    EXPECT_EQ(outcome["status"], STATUS_ERROR);
                    EXPECT_NE(outcome["error"].get<std::string>().find(std::strerror(EIO)), std::string::npos)
                        << outcome["error"];
                    EXPECT_EQ(outcome.value("cause", ""), "source_read") << "the card is still there";
                    EXPECT_FALSE(fs::exists(root / relative));
                } else {
                    EXPECT_EQ(outcome["status"], STATUS_COPIED_VERIFIED) << outcome["error"];
                    EXPECT_EQ(outcome["verified_sha256"], core::sha256_hex(read_file(c.files / relative)));
                }
            }
        }
        EXPECT_EQ(expect_only_true_copies(report, c), 2 * layout.folders);
        expect_no_partials(c);
    }
}

// The card pulled out in the middle of a file, its driver answering errors or dead: the run
// ends with failures, and nothing of the broken file is published.
TEST_F(CardFaults, ACardPulledOutMidCopyNeverEndsVerified) {
    struct Pulled {
        const char* how;
        Layout layout;
    };
    const std::vector<Pulled> cases = {{"eio", LAYOUTS[0]}, {"enodev", LAYOUTS[0]}, {"exit", LAYOUTS[0]},
                                       {"eio", LAYOUTS[2]}, {"exit", LAYOUTS[2]},   {"enodev", LAYOUTS[1]}};
    int number = 0;
    for (const auto& pulled : cases) {
        SCOPED_TRACE(std::string(pulled.layout.name) + ", gone " + pulled.how);
        const Case c = make_case("case" + std::to_string(++number), pulled.layout.folders);
        write_file(c.files / "DCIM/A.JPG", content(9000, 1));
        write_file(c.files / "DCIM/B.MP4", content(LARGE, 2));
        write_file(c.files / "DCIM/C.JPG", content(SMALL, 3));
        FaultCard card(c.files, "gone " + std::to_string(BLOCK_SIZE) + " " + pulled.how + " DCIM/B.MP4\n");
        if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();

        const Json report = run(card_config(card, c, pulled.layout));
        EXPECT_EQ(card.least_reads("DCIM/B.MP4", LARGE), 0u) << "the card went away before the file was read whole";
        EXPECT_NE(report["state"], STATE_VERIFIED);
        EXPECT_GE(report["summary"].value("failed_copies", 0), 1) << report["summary"].dump();
        for (const auto& root : c.roots) EXPECT_FALSE(fs::exists(root / "DCIM/B.MP4")) << root;
        // Every copy that failed names the card, never the folder it was going to.
        for (const auto& row : report["files"]) {
            for (const auto& [root, outcome] : row["destinations"].items()) {
                if (outcome["status"] != STATUS_ERROR) continue;
                EXPECT_EQ(outcome.value("cause", ""), "source_gone") << row["relative"] << " in " << root;
            }
        }
        expect_only_true_copies(report, c);
        expect_no_partials(c);
    }
}

// Pulled out by hand as the run reaches a file the card serves slowly: the same outcome.
TEST_F(CardFaults, ACardPulledOutBetweenFilesFailsWhatWasNotCopiedYet) {
    const Case c = make_case("pulled", 1);
    write_file(c.files / "DCIM/A.JPG", content(9000, 1));
    write_file(c.files / "DCIM/B.MP4", content(LARGE, 2));
    FaultCard card(c.files, "slow 5 DCIM/B.MP4\n");
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();

    log.on_event = [&](const std::string& kind, const Json& values) {
        if (kind == "file" && values.value("path", "") == "DCIM/B.MP4") card.pull();
    };
    const Json report = run(card_config(card, c, LAYOUTS[0]));
    log.on_event = {};
    EXPECT_EQ(report["state"], STATE_FAILED);
    EXPECT_FALSE(fs::exists(c.roots[0] / "DCIM/B.MP4"));
    expect_only_true_copies(report, c);
    expect_no_partials(c);
}

// A cancel that arrives while a slow card is still being read ends the run cancelled, with
// nothing half-copied left.
TEST_F(CardFaults, ACancelWhileASlowCardIsReadLeavesNoPartialFile) {
    int number = 0;
    for (const auto& layout : LAYOUTS) {
        SCOPED_TRACE(layout.name);
        const Case c = make_case("case" + std::to_string(++number), layout.folders);
        write_file(c.files / "DCIM/B.MP4", content(LARGE, 2));
        FaultCard card(c.files, "slow 40 *\n");
        if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();

        BackupEngine engine(log.callback());
        std::atomic<bool> cancelled{false};
        log.on_event = [&](const std::string& kind, const Json&) {
            if (kind == "progress" && !cancelled.exchange(true)) engine.cancel();
        };
        const Json report = engine.run(card_config(card, c, layout));
        log.on_event = {};
        ASSERT_TRUE(cancelled) << "no progress before the end";
        EXPECT_EQ(report["state"], STATE_CANCELLED);
        for (const auto& root : c.roots) EXPECT_FALSE(fs::exists(root / "DCIM/B.MP4")) << root;
        expect_no_partials(c);
    }
}

// A card serves one clip after another: every read of a clip, its hash and its copies, comes
// before the first read of the next clip, so the earlier copy ends first and is read back while
// the card serves the next. Small files in between are read as they come.
TEST_F(CardFaults, ClipsHaveTheCardOneAfterAnother) {
    constexpr std::uint64_t CLIP = 64 * MIB + 1234;
    int number = 0;
    for (const auto& layout : {LAYOUTS[0], LAYOUTS[2]}) {
        SCOPED_TRACE(layout.name);
        const Case c = make_case("case" + std::to_string(++number), layout.folders);
        const std::vector<std::string> clips = {"DCIM/C0001.MP4", "DCIM/C0002.MP4"};
        for (std::size_t n = 0; n < clips.size(); ++n) write_file(c.files / clips[n], content(CLIP, number + n));
        write_file(c.files / "DCIM/C0001.XML", content(700, number));
        FaultCard card(c.files);
        if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();

        const Json report = run(card_config(card, c, layout));
        ASSERT_EQ(report["state"], STATE_VERIFIED) << report["warnings"].dump();
        std::vector<std::string> order;
        for (const auto& read : card.reads()) {
            if (read.path.ends_with(".MP4") && (order.empty() || order.back() != read.path)) order.push_back(read.path);
        }
        EXPECT_EQ(order, clips);
        for (const auto& clip : clips) EXPECT_GE(card.least_reads(clip, CLIP), 2u) << clip;
    }
}

}  // namespace
}  // namespace veldan::engine
