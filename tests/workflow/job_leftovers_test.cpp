// What a job leaves in its backup folders once a later run of it has completed them: one
// manifest that tells the job's final outcome, and none of its earlier runs' partial or
// temporary files, whether those runs failed, were killed before their reports came back, or
// were killed while their manifests were written. Another job's files stay.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "engine/config.hpp"
#include "manager_fixture.hpp"
#include "reports/audit.hpp"
#include "support/temp_dir.hpp"

namespace veldan::workflow::testing {
namespace {

using core::Json;
using veldan::testing::read_file;
using veldan::testing::write_file;

constexpr const char* ANOTHER_JOB_RUN = "ffffffffffff";

class JobLeftovers : public WorkflowTest {
protected:
    void TearDown() override {
        if (manager) manager->shutdown();
    }

    void start() { manager = std::make_unique<WorkflowManager>(data()); }

    // The job id named by every manifest in `backup`, by file name.
    static std::map<std::string, std::string> manifests(const fs::path& backup) {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::directory_iterator(backup)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("VELDAN_REPORT")) continue;
            try {
                found[name] = manifest(entry.path()).value("job_id", "");
            } catch (const core::Json::exception&) {
                found[name] = "(not JSON)";
            }
        }
        return found;
    }
    static Json manifest(const fs::path& path) { return core::json_parse(read_file(path)); }

    // What a run killed in the middle of its copies leaves, and a file of another job's run.
    static void leave_leftovers(const fs::path& backup, const std::string& run) {
        write_file(backup / ("DCIM/clip.MP4.veldan-partial-" + run + "-3"), "sobra");
        write_file(backup / ("VELDAN_REPORT.json.tmp-" + run), "{\"app\": ");
        write_file(backup / ("DCIM/IMG_0002.JPG.veldan-partial-" + std::string(ANOTHER_JOB_RUN) + "-1"), "outro");
    }
    static void expect_only_other_jobs_leftovers(const fs::path& backup, const std::string& run) {
        EXPECT_FALSE(fs::exists(backup / ("DCIM/clip.MP4.veldan-partial-" + run + "-3")));
        EXPECT_FALSE(fs::exists(backup / ("VELDAN_REPORT.json.tmp-" + run)));
        EXPECT_EQ(read_file(backup / ("DCIM/IMG_0002.JPG.veldan-partial-" + std::string(ANOTHER_JOB_RUN) + "-1")),
                  "outro");
    }

    std::unique_ptr<WorkflowManager> manager;
    Journal journal;
};

TEST_F(JobLeftovers, ARetryThatEndsVerifiedLeavesOneManifestThatSaysSo) {
    const auto destination = folder("destino");
    const fs::path backup = fs::path(destination) / "Evento";
    write_file(backup / "DCIM/IMG_0001.JPG", "outra foto");
    start();
    const auto id = queue(*manager, job_for({.mode = std::string(MODE_DIRECT), .destinations = {destination}}));
    const auto failed = wait_finished(*manager, id);
    ASSERT_EQ(failed.state, ERROR) << failed.detail;
    const std::string first = failed.master_report->at("reports").at(0).at("job_id");
    ASSERT_EQ(manifest(backup / "VELDAN_REPORT.json")["state"], engine::STATE_FAILED);

    fs::remove(backup / "DCIM/IMG_0001.JPG");
    leave_leftovers(backup, first);
    ASSERT_EQ(manager->resume_interrupted(id), (Json{{"ok", true}}));
    const auto job = wait_finished(*manager, id);
    ASSERT_EQ(job.state, VERIFIED) << job.detail;
    const std::string retry = job.master_report->at("reports").at(0).at("job_id");

    EXPECT_EQ(manifests(backup), (std::map<std::string, std::string>{{"VELDAN_REPORT.json", retry}}));
    EXPECT_EQ(manifest(backup / "VELDAN_REPORT.json")["state"], engine::STATE_VERIFIED);
    expect_only_other_jobs_leftovers(backup, first);
    const Json audit = reports::audit_manifest(backup / "VELDAN_REPORT.json", temp / "auditorias");
    EXPECT_EQ(audit["state"], "AUDITORIA OK") << audit.dump();
    EXPECT_EQ(audit["failed"], 0);
}

// Killed while the distribution wrote its manifests: the first destination's is in place, the
// second one's still a temporary file. After the restart the distribution runs again.
TEST_F(JobLeftovers, ADistributionRunAgainAfterAKillLeavesManifestsOfTheFinalOutcome) {
    const auto primary = folder("principal");
    const auto b = folder("b");
    const auto c = folder("c");
    start();
    const auto id = queue(*manager, job_for({.destinations = {b, c}, .primary = primary, .final_check = false}));
    const auto copied = wait_finished(*manager, id);
    ASSERT_EQ(copied.state, COPIED) << copied.detail;
    const std::string first = copied.distribution_report->at("job_id");
    manager->shutdown();

    const fs::path cut_short = fs::path(c) / "Evento";
    fs::rename(cut_short / "VELDAN_REPORT.json", cut_short / ("VELDAN_REPORT.json.tmp-" + first));
    auto stored = record_of(*manager, id);
    stored.state = DISTRIBUTING;
    stored.stage = std::string(STAGE_DISTRIBUTION);
    stored.request.final_check = true;
    manager->test_db().save(stored);
    manager.reset();

    start();
    const auto job = wait_finished(*manager, id);
    ASSERT_EQ(job.state, VERIFIED) << job.detail;
    const std::string again = job.distribution_report->at("job_id");
    ASSERT_NE(again, first);
    for (const auto& root : {b, c}) {
        const fs::path backup = fs::path(root) / "Evento";
        EXPECT_EQ(manifests(backup), (std::map<std::string, std::string>{{"VELDAN_REPORT.json", again}})) << root;
        EXPECT_EQ(manifest(backup / "VELDAN_REPORT.json")["state"], engine::STATE_VERIFIED) << root;
        EXPECT_FALSE(fs::exists(backup / ("VELDAN_REPORT.json.tmp-" + first))) << root;
    }
}

// A run killed mid-copy never reported back: its id is known from the record of its start.
TEST_F(JobLeftovers, ARetryRemovesWhatACardRunKilledBeforeItsReportLeft) {
    const auto primary = folder("principal");
    const fs::path backup = fs::path(primary) / "Evento";
    const std::string killed = "0123456789ab";
    auto job = job_for({.primary = primary});
    job.state = INGESTING;
    job.stage = std::string(STAGE_PRIMARY);
    {
        WorkflowManager before(data(), false);
        before.test_db().save(job);
        before.test_db().engine_run(job.id, killed, PHASE_PRIMARY);
    }
    leave_leftovers(backup, killed);

    start();
    ASSERT_EQ(state_of(*manager, job.id), INTERRUPTED);
    ASSERT_EQ(manager->resume_interrupted(job.id), (Json{{"ok", true}}));
    const auto done = wait_finished(*manager, job.id);
    ASSERT_EQ(done.state, VERIFIED) << done.detail;
    const std::string retry = done.master_report->at("job_id");
    EXPECT_EQ(manifests(backup), (std::map<std::string, std::string>{{"VELDAN_REPORT.json", retry}}));
    expect_only_other_jobs_leftovers(backup, killed);
    EXPECT_EQ(manager->test_db().engine_runs(job.id, PHASE_PRIMARY), (std::vector<std::string>{killed, retry}));
}

TEST_F(JobLeftovers, ARunIsOnRecordBeforeItCopiesAnything) {
    const auto primary = folder("principal");
    start();
    // Kept by the handler itself: it may still run on a worker after a failed assertion.
    struct Seen {
        std::vector<std::string> recorded;
        std::string running;
    };
    const auto seen = std::make_shared<Seen>();
    journal.on_event = [this, seen](const std::string& id, const Json& event) {
        if (event["kind"] != "file" || !seen->running.empty()) return;
        seen->recorded = manager->test_db().engine_runs(id, PHASE_PRIMARY);
        std::lock_guard guard(manager->test_lock());
        seen->running = manager->test_active()[id].at(0)->current_job_id().value_or("");
    };
    journal.attach(*manager);
    const auto id = queue(*manager, job_for({.primary = primary}));
    const auto job = wait_finished(*manager, id);
    ASSERT_EQ(job.state, VERIFIED) << job.detail;
    manager->shutdown();
    EXPECT_EQ(seen->recorded, std::vector<std::string>{seen->running});
    EXPECT_EQ(seen->running, job.master_report->at("job_id"));
}

}  // namespace
}  // namespace veldan::workflow::testing
