// Whose manifest a backup folder keeps, and whose leftovers go: two runs finishing into one
// folder at once each keep their own manifest; a later run of the same job takes over what the
// runs it supersedes left there, and never touches another run's files.
#include <gtest/gtest.h>

#include <barrier>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "engine/config.hpp"
#include "engine/engine.hpp"
#include "engine_fixture.hpp"

namespace veldan::engine {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::list_tree;
using testing::read_file;
using testing::write_file;

// It has the form of a real run id, twelve lower-case hexadecimal digits, so files bearing it are
// spared because they belong to a run not named in `supersedes`, not because the id is malformed.
constexpr const char* OTHER_RUN = "ffffffffffff";

// Each test gets a card with two photos and builds its history under `dest/Evento`: planted files,
// a failed run, or both. It then compares what lies there after a later run.
class Takeover : public testing::EngineTest {
protected:
    fs::path backup() const { return tree / "dest" / "Evento"; }

    // Every call builds a new engine, so a later run knows of an earlier one only through
    // `supersedes` and the files on disk.
    Json run(const BackupConfig& cfg) { return BackupEngine(log.callback()).run(cfg); }

    // A run of the card that fails: a different file already holds the name of one of its copies.
    Json failed_run(BackupConfig cfg) {
        // The card's file of this name holds "primeira foto", so the copy meets different content
        // and the run ends failed, yet still leaves a manifest.
        write_file(backup() / "DCIM/IMG_0001.JPG", "outra foto");
        const Json report = run(cfg);
        EXPECT_EQ(report["state"], STATE_FAILED);
        // The obstacle goes before returning, otherwise the later run of the test would meet the
        // same conflict and fail too.
        fs::remove(backup() / "DCIM/IMG_0001.JPG");
        return report;
    }

    // The job id named by every manifest in the backup folder, by file name.
    std::map<std::string, std::string> manifests() const {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::directory_iterator(backup())) {
            const std::string name = entry.path().filename().string();
            // The prefix also matches temporary names such as `VELDAN_REPORT.json.tmp-…`, so a
            // temporary file left behind would appear as an extra entry and break the exact
            // comparisons.
            if (!name.starts_with("VELDAN_REPORT")) continue;
            found[name] = core::json_parse(read_file(entry.path())).value("job_id", "");
        }
        return found;
    }

    void SetUp() override {
        card_file("DCIM/IMG_0001.JPG", "primeira foto");
        card_file("DCIM/IMG_0002.JPG", "segunda foto");
    }
};

std::string manifest_name(const std::string& run) { return "VELDAN_REPORT_" + run + ".json"; }

// One round could pass by lucky timing, so the race is repeated 25 times, each in a fresh
// destination where the usual manifest name is free.
TEST_F(Takeover, TwoRunsFinishingIntoOneFolderAtOnceEachKeepTheirOwnManifest) {
    write_file(tree / "a/A.JPG", "cartão a");
    write_file(tree / "b/B.JPG", "cartão b");
    for (int round = 0; round < 25; ++round) {
        const fs::path destination = tree / ("dest" + std::to_string(round));
        fs::create_directories(destination);
        // Both runs reach their end before either writes a manifest: both find the usual name free.
        std::barrier<> both_ending(2);
        // Both slots exist before the threads start. Each thread assigns only its own element, so
        // no lock is needed and the vector never reallocates under them.
        std::vector<Json> reports(2);
        std::vector<std::thread> runs;
        for (const std::string card : {"a", "b"}) {
            // `card` is captured by value because the loop variable is gone before the thread may
            // read it. The barrier, the reports and the destination are captured by reference and
            // live until after the joins.
            runs.emplace_back([&, card] {
                BackupEngine engine([&](const std::string& kind, const Json&) {
                    if (kind == "job_final") both_ending.arrive_and_wait();
                });
                BackupConfig cfg;
                cfg.source = (tree / card).string();
                cfg.destinations = {destination.string()};
                cfg.folder_name = "Evento";
                reports[card == "a" ? 0 : 1] = engine.run(cfg);
            });
        }
        // The reports may be read only after both threads have ended.
        for (auto& thread : runs) thread.join();

        std::set<std::string> named;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(destination / "Evento")) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("VELDAN_REPORT")) continue;
            names.push_back(name);
            const Json manifest = core::json_parse(read_file(entry.path()));
            named.insert(manifest.value("job_id", ""));
            // Each manifest lists its own run's file.
            const std::string file = manifest["files"].at(0)["relative"];
            // The manifest's own job id decides which file it must list, since either run may have
            // won the usual name.
            EXPECT_EQ(file, manifest["job_id"] == reports[0]["job_id"] ? "A.JPG" : "B.JPG") << round;
        }
        ASSERT_EQ(names.size(), 2u) << "round " << round << ": one manifest replaced the other";
        // A set of ids shows that the two manifests belong to different runs: two copies of one
        // manifest would give two names but a single id.
        EXPECT_EQ(named, (std::set<std::string>{reports[0]["job_id"], reports[1]["job_id"]})) << round;
        EXPECT_TRUE(std::find(names.begin(), names.end(), "VELDAN_REPORT.json") != names.end()) << round;
    }
}

TEST_F(Takeover, ALaterRunOfTheJobReplacesTheManifestOfTheRunItSupersedes) {
    const Json first = failed_run(config({(tree / "dest").string()}));
    const std::string earlier = first["job_id"];
    ASSERT_EQ(manifests(), (std::map<std::string, std::string>{{"VELDAN_REPORT.json", earlier}}));

    auto cfg = config({(tree / "dest").string()});
    cfg.supersedes = {earlier};
    const Json retry = run(cfg);
    ASSERT_EQ(retry["state"], STATE_VERIFIED);
    // The exact map also rules out a second manifest under the job's own name: the retry takes
    // over the usual name instead of adding a file beside it.
    EXPECT_EQ(manifests(), (std::map<std::string, std::string>{{"VELDAN_REPORT.json", retry["job_id"]}}));
    const Json manifest = core::json_parse(read_file(backup() / "VELDAN_REPORT.json"));
    EXPECT_EQ(manifest["state"], STATE_VERIFIED);
    // Two photos at one destination make two verified copies.
    EXPECT_EQ(manifest["summary"]["verified_copies"], 2);
}

// Each case starts from an empty backup folder, lets a first run fail there, then runs again with
// the case's settings and compares the complete set of manifests.
TEST_F(Takeover, WhatALaterRunLeavesBesideOtherManifests) {
    struct Case {
        const char* name;
        bool another_job_first;  // another job's manifest holds the usual name before either run
        bool superseding;
        bool cancelled;
    };
    const std::vector<Case> cases = {
        {"another job's manifest stays, the earlier run's own one goes", true, true, false},
        {"without superseding, both runs keep a manifest", false, false, false},
        {"a cancelled run keeps the earlier manifest and adds its own", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tree / "dest");
        fs::create_directories(backup());
        const Json another{{"app", APP_NAME}, {"format_version", 1}, {"job_id", OTHER_RUN}};
        if (c.another_job_first) write_file(backup() / "VELDAN_REPORT.json", core::json_pretty(another));
        const std::string earlier = failed_run(config({(tree / "dest").string()}))["job_id"];

        auto cfg = config({(tree / "dest").string()});
        if (c.superseding) cfg.supersedes = {earlier};
        BackupEngine engine(log.callback());
        // Cancelling at the first "file" event stops the later run after it has begun its work, so
        // it still ends with a manifest of its own.
        log.on_event = [&](const std::string& kind, const Json&) {
            if (c.cancelled && kind == "file") engine.cancel();
        };
        const std::string later = engine.run(cfg)["job_id"];
        // The hook refers to `engine` and `c`, which end with this iteration, while `log` lives on
        // into the next failed run.
        log.on_event = {};

        std::map<std::string, std::string> expected;
        if (c.another_job_first) {
            // With the usual name taken by another job, the failed run had to use its own name.
            // That manifest is superseded and disappears, which is why `earlier` is missing here.
            expected = {{"VELDAN_REPORT.json", OTHER_RUN}, {manifest_name(later), later}};
        } else {
            expected = {{"VELDAN_REPORT.json", earlier}, {manifest_name(later), later}};
        }
        EXPECT_EQ(manifests(), expected);
        if (c.another_job_first) {
            EXPECT_EQ(read_file(backup() / "VELDAN_REPORT.json"), core::json_pretty(another));
        }
    }
}

TEST_F(Takeover, ARunRemovesTheLeftoversOfTheRunsItSupersedesAndNothingElse) {
    const std::string earlier = "0123456789ab";
    // Partial files count with or without a trailing number, and temporary manifests count under
    // both the usual and the job's own name.
    const std::vector<std::string> leftovers = {
        "DCIM/IMG_0001.JPG.veldan-partial-" + earlier + "-3",
        "DCIM/IMG_0002.JPG.veldan-partial-" + earlier,
        "VELDAN_REPORT.json.tmp-" + earlier,
        "VELDAN_REPORT_" + earlier + ".json.tmp-" + earlier,
    };
    // Each name misses the pattern in one respect: another run's id, a tail that is not a number,
    // an id running on into a further digit, nothing before the marker, a temporary file that is
    // not a manifest's, or a folder the card does not have.
    const std::vector<std::string> kept = {
        "DCIM/IMG_0001.JPG.veldan-partial-" + std::string(OTHER_RUN) + "-1",
        "VELDAN_REPORT.json.tmp-" + std::string(OTHER_RUN),
        "DCIM/notas.veldan-partial-" + earlier + "-rascunho",
        "DCIM/notas.veldan-partial-" + earlier + "0-1",
        "DCIM/.veldan-partial-" + earlier + "-1",
        "relatorio.json.tmp-" + earlier,
        "outra/IMG_0001.JPG.veldan-partial-" + earlier + "-1",
    };
    for (const auto& name : leftovers) write_file(backup() / name, "sobra");
    for (const auto& name : kept) write_file(backup() / name, "do cliente");
    fs::create_directories(backup() / ("DCIM/pasta.veldan-partial-" + earlier + "-1"));
    write_file(tree / "fora.txt", "fora");
    // The link's name matches a leftover exactly, but it is not a regular file. Both the link and
    // the file it leads to must survive.
    fs::create_symlink(tree / "fora.txt", backup() / ("DCIM/link.veldan-partial-" + earlier + "-1"));

    auto cfg = config({(tree / "dest").string()});
    cfg.supersedes = {earlier};
    const Json report = run(cfg);
    ASSERT_EQ(report["state"], STATE_VERIFIED);
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(backup() / name)) << name;
    for (const auto& name : kept) EXPECT_EQ(read_file(backup() / name), "do cliente") << name;
    EXPECT_TRUE(fs::is_directory(backup() / ("DCIM/pasta.veldan-partial-" + earlier + "-1")));
    EXPECT_TRUE(fs::is_symlink(backup() / ("DCIM/link.veldan-partial-" + earlier + "-1")));
    EXPECT_EQ(read_file(tree / "fora.txt"), "fora");
}

// Cleaning up must not depend on the run completing: the cancel comes at the first "file" event,
// and the older partial file still has to go.
TEST_F(Takeover, ACancelledRunStillRemovesTheLeftoversOfTheRunsItSupersedes) {
    const std::string earlier = "0123456789ab";
    const std::string partial = "DCIM/IMG_0002.JPG.veldan-partial-" + earlier + "-1";
    write_file(backup() / partial, "sobra");
    auto cfg = config({(tree / "dest").string()});
    cfg.supersedes = {earlier};
    BackupEngine engine(log.callback());
    log.on_event = [&](const std::string& kind, const Json&) {
        if (kind == "file") engine.cancel();
    };
    EXPECT_EQ(engine.run(cfg)["state"], STATE_CANCELLED);
    EXPECT_FALSE(fs::exists(backup() / partial));
}

TEST_F(Takeover, SupersededRunsMustBeRunIds) {
    // The bad ids are a path, upper-case digits, nothing, thirteen digits, and twelve characters
    // ending in a slash.
    for (const std::string id : {"../../etc", "0123456789AB", "", "0123456789abc", "0123456789a/"}) {
        auto cfg = config({(tree / "dest").string()});
        // A valid id stands first, so the check has to go through the whole list and not stop at
        // the first entry.
        cfg.supersedes = {"0123456789ab", id};
        const Json report = run(cfg);
        EXPECT_EQ(report["state"], STATE_INPUT_FAILURE) << id;
        EXPECT_EQ(report["warnings"].at(0), "Execução anterior inválida: '" + id +
                                                "' não tem a forma de 12 dígitos hexadecimais minúsculos.");
    }
}

}  // namespace
}  // namespace veldan::engine
