// The ASC MHL history a run leaves in its backup folders: a generation per completed folder,
// a later one from the final check for a folder left pending, and the chain continued from a
// card that arrives with a history of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/histories.hpp"
#include "core/fs.hpp"
#include "engine_fixture.hpp"
#include "reports/mhl_history.hpp"
#include "support/mounts.hpp"

namespace veldan::engine {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::read_file;
using testing::write_file;

// One generation as these tests handle it, in both directions: filled by hand and handed to
// document_of to be written, or filled by only_generation from what a run left on disk.
struct Generation {
    reports::GenerationHeader header;
    std::vector<reports::HashedFile> files;
};

// The document of a generation with `files`, as a writer makes it.
reports::Document document_of(const Generation& g) {
    // The lambda keeps its own copy of the generation, so the document can still be written after
    // the caller's `g` has gone.
    return [g](const reports::TextSink& sink) {
        reports::GenerationWriter writer(g.header);
        for (const auto& file : g.files) writer.add_file(file);
        // The root hashes come from the header, where they are optional; write_foreign_history
        // leaves them unset.
        writer.write(g.header.root, {}, sink);
    };
}

// Every test follows one path: put a card in source(), run an engine with config(), then read the
// history back from `tree / <destination> / "A002R2EC"`.
class HistoryTest : public testing::EngineTest {
protected:
    // The root hashes spelled out in the tests belong to exactly these names and bytes, and
    // write_foreign_history repeats the sizes (9, 9 and 8 bytes) and XXH64 values. Changing one
    // character here means recomputing all of them.
    void write_card() {
        write_file(source() / "Clips" / "A002C006.mov", "clip one\n");
        write_file(source() / "Clips" / "A002C007.mov", "clip two\n");
        write_file(source() / "Sidecar.txt", "sidecar\n");
    }

    // The history format is left at its default, which the tests see as XXH128; a test that wants
    // another format, or no history, sets `cfg.history.format` afterwards.
    BackupConfig config(const std::vector<std::string>& destinations) {
        BackupConfig cfg;
        cfg.source = source().string();
        cfg.destinations = destinations;
        cfg.folder_name = "A002R2EC";
        cfg.history.author = "Ana";
        cfg.history.location = "Cliente X · Evento";
        return cfg;
    }

    // The last generation of the history at `root`, its files read back.
    static Generation only_generation(const fs::path& root, int expected_count = 1) {
        auto history = reports::read_history(root);
        EXPECT_EQ(history.generations.size(), static_cast<std::size_t>(expected_count));
        Generation g;
        const auto& last = history.generations.back();
        EXPECT_TRUE(last.problem.empty()) << last.problem;
        // Without a header there is nothing to compare, so an empty Generation goes back and the
        // caller's own checks fail on it.
        if (!last.header) return g;
        // Copied before the erase below, since `last` refers into the vector that the erase
        // changes.
        g.header = *last.header;
        // Drops all but the last generation, so that the visit yields the files of that one alone.
        // With two generations the first goes; with one the range is empty and nothing is erased.
        history.generations.erase(history.generations.begin(), history.generations.end() - 1);
        reports::visit_generations(history, {[&](reports::HashedFile&& file) { g.files.push_back(std::move(file)); }, {}});
        return g;
    }
};

// Two destinations are filled from one card, so both folders must show the same root hashes, and
// those equal the fixed values for write_card's files.
TEST_F(HistoryTest, EveryVerifiedFolderGetsATransferGenerationWithTheReferenceHashes) {
    write_card();
    BackupEngine engine(log.callback());
    const Json report = engine.run(config({destination("a").string(), destination("b").string()}));
    ASSERT_EQ(report["state"], STATE_VERIFIED);
    for (const char* name : {"a", "b"}) {
        const fs::path root = tree / name / "A002R2EC";
        const Generation g = only_generation(root);
        EXPECT_EQ(g.header.process, "transfer");
        EXPECT_EQ(g.header.tool, "VELDAN Zud Iriza");
        EXPECT_EQ(g.header.author, "Ana");
        // ASSERT, because the root is dereferenced on the next lines.
        ASSERT_TRUE(g.header.root);
        EXPECT_EQ(g.header.root->content, "a5bc5f17d262c64ec59fcb16ec5d4463");
        EXPECT_EQ(g.header.root->structure, "30274612bfc3ad0defc178f1adaa3163");
        ASSERT_EQ(g.files.size(), 3u);
        // Nothing was recorded for this card before, so the hashes are first records, "original",
        // and not comparisons.
        for (const auto& file : g.files) EXPECT_EQ(file.hashes.front().action, "original") << file.path;
        const auto recorded = reports::recorded_files(reports::read_history(root));
        EXPECT_EQ(recorded.find("Sidecar.txt")->text, "0b896faab5bfc90aac106ad54009e1a7");
        // Our own reports are rewritten later; the generation leaves them out.
        EXPECT_FALSE(recorded.contains("VELDAN_REPORT.json"));
        // The report keys its generations by the full path of the backup folder, not by the
        // destination the user chose.
        const auto& entry = report["history"]["generations"][(tree / name / "A002R2EC").string()];
        EXPECT_EQ(entry["generation"], 1);
        EXPECT_EQ(entry["root_content"], "a5bc5f17d262c64ec59fcb16ec5d4463");
    }
    // The rows carry the card's XXH128 beside the SHA-256 they always had.
    EXPECT_EQ(report["files"][0]["content_hashes"]["xxh128"].get<std::string>().size(), 32u);
}

// Two runs over the same card, each into a destination of its own, so the second cannot find the
// history the first one wrote.
TEST_F(HistoryTest, OtherFormatsAndOffAreHonoured) {
    write_card();
    BackupEngine md5(log.callback());
    BackupConfig cfg = config({destination("m").string()});
    cfg.history.format = reports::HashFormat::md5;
    ASSERT_EQ(md5.run(cfg)["state"], STATE_VERIFIED);
    // The same three files as in the test above, so only the hash format accounts for a different
    // root hash.
    EXPECT_EQ(only_generation(tree / "m" / "A002R2EC").header.root->content, "0d2b9fcfdeee1c4b53e814d95e4c0b75");

    BackupEngine off(log.callback());
    cfg = config({destination("o").string()});
    // No format means no history at all: neither the `ascmhl` folder nor the extra hashes in the
    // report's rows.
    cfg.history.format = std::nullopt;
    const Json report = off.run(cfg);
    ASSERT_EQ(report["state"], STATE_VERIFIED);
    EXPECT_FALSE(fs::exists(tree / "o" / "A002R2EC" / "ascmhl"));
    EXPECT_FALSE(report["files"][0].contains("content_hashes"));
}

TEST_F(HistoryTest, APendingFolderGetsItsGenerationFromTheFinalCheck) {
    write_card();
    BackupEngine engine(log.callback());
    BackupConfig cfg = config({destination("a").string(), destination("b").string()});
    // The deferred entry is the destination itself, not the backup folder inside it.
    cfg.deferred_check = {(tree / "b").string()};
    Json report = engine.run(cfg);
    ASSERT_EQ(report["state"], STATE_PENDING_CHECK);
    EXPECT_TRUE(reports::has_history(tree / "a" / "A002R2EC"));
    EXPECT_FALSE(reports::has_history(tree / "b" / "A002R2EC"));

    BackupEngine check(log.callback());
    // The final check updates the report it is given, which is why `report` is not const: its
    // state goes from pending to verified.
    check.verify_report(report);
    ASSERT_EQ(report["state"], STATE_VERIFIED);
    const Generation g = only_generation(tree / "b" / "A002R2EC");
    // The check hashes the files where they lie, so the process is "in-place", while a generation
    // written at the copy says "transfer".
    EXPECT_EQ(g.header.process, "in-place");
    // Although this is the first generation in the folder, its hashes are "verified" and not
    // "original": the check compared the files with what the copy had recorded.
    for (const auto& file : g.files) EXPECT_EQ(file.hashes.front().action, "verified") << file.path;
    EXPECT_EQ(g.header.root->structure, "30274612bfc3ad0defc178f1adaa3163");
    // The folder verified at the copy keeps its one generation.
    only_generation(tree / "a" / "A002R2EC");
}

TEST_F(HistoryTest, AFolderWithAFailedCopyGetsNoGeneration) {
    write_card();
    // Put in place before the run: a file with other content at the target path makes that one
    // copy fail. The two clips have nothing in their way, yet the folder as a whole gets no
    // history.
    write_file(tree / "a" / "A002R2EC" / "Sidecar.txt", "other content\n");
    BackupEngine engine(log.callback());
    const Json report = engine.run(config({destination("a").string()}));
    ASSERT_EQ(report["state"], STATE_FAILED);
    EXPECT_FALSE(reports::has_history(tree / "a" / "A002R2EC"));
}

// A card offloaded earlier by another tool, written by hand as that tool would.
void write_foreign_history(const fs::path& card, const std::string& sidecar_hash) {
    Generation g;
    g.header.created = "2024-05-01T12:00:00+00:00";
    g.header.hostname = "set-cart";
    g.header.tool = "other-offload";
    g.header.tool_version = "3.1";
    g.header.process = "in-place";
    g.files = {{"Clips/A002C006.mov", 9, "", {{reports::HashFormat::xxh64, "e54f68576de09468", "original", ""}}},
               {"Clips/A002C007.mov", 9, "", {{reports::HashFormat::xxh64, "a91f0608f14a392b", "original", ""}}},
               {"Sidecar.txt", 8, "", {{reports::HashFormat::xxh64, sidecar_hash, "original", ""}}}};
    // The text is built in memory before it is stored, since the chain entry needs a hash of
    // exactly these bytes.
    std::string xml;
    document_of(g)([&](std::string_view piece) { xml.append(piece); });
    // Sequence number, folder name and UTC time; the time is the same instant as `created` above.
    const std::string name = "0001_card_2024-05-01_120000Z.mhl";
    write_file(card / "ascmhl" / name, xml);
    // The chain lists generation 1 with the C4 hash of its text. If the stored file and `xml`
    // differed by one byte, the entry would no longer match.
    write_file(card / "ascmhl" / "ascmhl_chain.xml",
               reports::chain_xml({{1, name, reports::hash_text(reports::HashFormat::c4, xml)}}));
}

TEST_F(HistoryTest, ACardWithAHistoryHasItsChainContinuedInTheBackupFolder) {
    write_card();
    write_foreign_history(source(), "9c5c7b23c33d6617");
    BackupEngine engine(log.callback());
    const Json report = engine.run(config({destination("a").string()}));
    ASSERT_EQ(report["state"], STATE_VERIFIED);
    // The history is carried as a history, not copied as three more files.
    EXPECT_EQ(report["total_files"], 3);
    const fs::path root = tree / "a" / "A002R2EC";
    // Two generations: the one carried over from the card and the one this run adds.
    const Generation g = only_generation(root, 2);
    EXPECT_EQ(g.header.process, "transfer");
    const auto history = reports::read_history(root);
    EXPECT_EQ(history.generations.front().header->tool, "other-offload");
    // The carried generation must be identical byte for byte, because the chain holds a hash of
    // it.
    EXPECT_EQ(read_file(root / "ascmhl" / "0001_card_2024-05-01_120000Z.mhl"),
              read_file(source() / "ascmhl" / "0001_card_2024-05-01_120000Z.mhl"));
    for (const auto& file : g.files) {
        // Each file gets the run's own XXH128 and, beside it, the XXH64 that the card's history
        // uses. Only the second can be compared with the old record, hence "verified" there.
        ASSERT_EQ(file.hashes.size(), 2u) << file.path;
        EXPECT_EQ(file.hashes[0].format, reports::HashFormat::xxh128);
        EXPECT_EQ(file.hashes[1].format, reports::HashFormat::xxh64);
        EXPECT_EQ(file.hashes[1].action, "verified") << file.path;
    }
}

TEST_F(HistoryTest, ACardThatDiffersFromItsHistoryIsReportedFailed) {
    write_card();
    // A hash that does not match the sidecar's bytes, while both clips keep their matching ones.
    write_foreign_history(source(), "0000000000000000");
    BackupEngine engine(log.callback());
    const Json report = engine.run(config({destination("a").string()}));
    const auto warnings = log.texts();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "Arquivo da origem difere do seu histórico ASC MHL: Sidecar.txt"),
              warnings.end());
    // The mismatch does not hold back the new generation. It is written as the second one and
    // records the result file by file: "failed" for the sidecar, "verified" for the two clips.
    const Generation g = only_generation(tree / "a" / "A002R2EC", 2);
    for (const auto& file : g.files) {
        EXPECT_EQ(file.hashes[1].action, file.path == "Sidecar.txt" ? "failed" : "verified") << file.path;
    }
}

TEST_F(HistoryTest, ACopyStoppedBeforeItsChainWasReplacedLeavesAWholeGenerationTakenInLater) {
    write_card();
    const fs::path root = tree / "a" / "A002R2EC";
    BackupEngine engine(log.callback());
    ASSERT_EQ(engine.run(config({destination("a").string()}))["state"], STATE_VERIFIED);
    // As if a second writer had published its generation and stopped before its chain.
    const std::string chain = read_file(root / "ascmhl" / "ascmhl_chain.xml");
    // The files of the real generation are reused, since what is tested is the chain and not the
    // contents. The two add_generation calls differ only in their last argument.
    Generation extra = only_generation(root);
    extra.header.created = "2030-01-01T00:00:00+00:00";
    reports::add_generation(root, extra.header.created, document_of(extra), "aaaaaaaaaaaa");
    write_file(root / "ascmhl" / "ascmhl_chain.xml", chain);

    // This call has to take in the generation the chain does not name before adding its own: 1
    // from the run, 1 taken in and 1 new make 3.
    reports::add_generation(root, extra.header.created, document_of(extra), "bbbbbbbbbbbb");
    const auto history = reports::read_history(root);
    ASSERT_EQ(history.generations.size(), 3u);
    for (const auto& stored : history.generations) EXPECT_TRUE(stored.problem.empty()) << stored.problem;
    // Temporary files carry ".tmp-" in their names; none may remain once a generation is
    // published.
    for (const auto& item : fs::directory_iterator(root / "ascmhl")) {
        EXPECT_EQ(item.path().string().find(".tmp-"), std::string::npos) << item.path();
    }
}

// A file of several blocks is read with its next block fetched and its history hash fed beside
// the SHA-256: the card's read and the final check's re-read both give the file's own XXH128.
TEST_F(HistoryTest, AFileOfSeveralBlocksGetsItsOwnHashFromTheCardAndFromTheCheck) {
    // Two full blocks and a remainder, so both the step from block to block and the shorter last
    // read are covered.
    std::string clip(2 * BLOCK_SIZE + 12345, '\0');
    // Varied bytes that are the same on each run, without a stored sample: the low byte is 0, 187
    // and 119 for i = 0, 1 and 2.
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(source() / "Clips" / "A002C009.mov", clip);
    BackupEngine engine(log.callback());
    BackupConfig cfg = config({destination("a").string(), destination("b").string()});
    // Folder a takes its hash from the card's read and folder b from the check's re-read, so the
    // loop below covers both ways.
    cfg.deferred_check = {(tree / "b").string()};
    Json report = engine.run(cfg);
    BackupEngine check(log.callback());
    check.verify_report(report);
    ASSERT_EQ(report["state"], STATE_VERIFIED);
    // Hashed in one go over the whole string, independently of how the engine splits its reads.
    const std::string expected = reports::hash_text(reports::HashFormat::xxh128, clip);
    for (const char* name : {"a", "b"}) {
        const Generation g = only_generation(tree / name / "A002R2EC");
        ASSERT_EQ(g.files.size(), 1u) << name;
        EXPECT_EQ(g.files[0].hashes.at(0).text, expected) << name << " (" << g.header.process << ")";
    }
}

// XML cannot carry a control character however it is written: such a file stays out of the
// history, told, and the rest of the folder is sealed as usual.
TEST_F(HistoryTest, AFileNameXmlCannotCarryIsLeftOutAndTold) {
    write_card();
    // The hexadecimal escape ends at the dot, so the name holds the single character U+0001, which
    // Linux file systems accept.
    write_file(source() / "Clips" / "A002C006\x01.mov", "odd\n");
    BackupEngine engine(log.callback());
    const Json report = engine.run(config({destination("a").string()}));
    // Being left out of the history does not count as a failure: the run still ends verified.
    ASSERT_EQ(report["state"], STATE_VERIFIED);
    const Generation g = only_generation(tree / "a" / "A002R2EC");
    // Four files are on the card and three in the history.
    EXPECT_EQ(g.files.size(), 3u);
    EXPECT_EQ(g.header.root->content, "a5bc5f17d262c64ec59fcb16ec5d4463") << "the reference folder's tree, the odd file left out";
    const auto warnings = log.texts();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "Nome que o histórico ASC MHL não representa; arquivo fora dele: Clips/A002C006\x01.mov"),
              warnings.end());
}

// Whatever stops a run, a history holds whole generations only: a copy cancelled half-way
// leaves no history, and a disk that fills up just as the generation is written leaves no piece
// of one (nor an empty `ascmhl/`), and the final check seals the folder once there is room.
TEST_F(HistoryTest, AnInterruptedRunLeavesNoHalfWrittenGeneration) {
    write_card();
    {
        BackupEngine engine(log.callback());
        // Cancels at the first result, with two of the three files still to come. The handler
        // refers to this block's engine, so it has to be replaced before another run; that happens
        // below.
        log.on_event = [&](const std::string& kind, const Json&) {
            if (kind == "result") engine.cancel();
        };
        EXPECT_EQ(engine.run(config({destination("a").string()}))["state"], STATE_CANCELLED);
        EXPECT_FALSE(fs::exists(tree / "a" / "A002R2EC" / "ascmhl"));
    }

    // 1 MiB, small enough to fill at once from inside the event handler.
    testing::TmpfsMount disk(1 << 20);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    const fs::path filler = disk.path() / "filler";
    int results = 0;
    log.on_event = [&](const std::string& kind, const Json&) {
        // Only results are counted, because `||` stops at other kinds. One destination and three
        // files give three results, so the disk is filled after the last copy and before the
        // generation is written.
        if (kind != "result" || ++results != 3) return;
        core::fs::File file = core::fs::File::create_exclusive(filler);
        const std::string block(4096, 'x');
        // The error of a full disk is what ends the endless loop, so it is swallowed here.
        try {
            for (;;) file.write_all(block.data(), block.size());
        } catch (const std::system_error&) {
        }
    };
    BackupEngine engine(log.callback());
    Json report = engine.run(config({disk.path().string()}));
    const fs::path root = disk.path() / "A002R2EC";
    // The copies were complete before the space ran out and must still be there; only the history
    // is missing.
    for (const auto& copy : {"Clips/A002C006.mov", "Clips/A002C007.mov", "Sidecar.txt"}) {
        EXPECT_TRUE(fs::exists(root / copy)) << copy;
    }
    EXPECT_FALSE(fs::exists(root / "ascmhl")) << ::testing::PrintToString(testing::list_tree(root));
    const auto warnings = log.texts();
    EXPECT_NE(std::find_if(warnings.begin(), warnings.end(),
                           [](const std::string& text) { return text.starts_with("Histórico ASC MHL não foi gravado em "); }),
              warnings.end());
    EXPECT_FALSE(report["history"]["generations"].contains(root.string()));

    // Makes room again, so that the check can write the generation the copy could not.
    fs::remove(filler);
    log.on_event = nullptr;
    BackupEngine check(log.callback());
    check.verify_report(report);
    const Generation g = only_generation(root);
    // The generation comes from the check and not the copy, yet its root hash is the usual one for
    // this card.
    EXPECT_EQ(g.header.process, "in-place");
    EXPECT_EQ(g.header.root->content, "a5bc5f17d262c64ec59fcb16ec5d4463");
}

}  // namespace
}  // namespace veldan::engine
