// The card phase, the distribution and the final check, run by the real workers on real
// folders: which states a job passes through, what lands where, and what each failure becomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/config.hpp"
#include "manager_fixture.hpp"
#include "support/temp_dir.hpp"

namespace veldan::workflow::testing {
namespace {

using core::Json;
using veldan::testing::read_file;
using veldan::testing::write_file;

std::vector<std::string> hash_events(WorkflowManager& manager, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& event : manager.test_db().events(id, 5000, LEVEL_HASH)) {
        if (!event.message.starts_with("[")) out.push_back(event.message);
    }
    return out;
}

class Pipelines : public WorkflowTest {
protected:
    void SetUp() override {
        WorkflowTest::SetUp();
        manager = std::make_unique<WorkflowManager>(data());
        journal.attach(*manager);
    }
    void TearDown() override { manager->shutdown(); }
    // A state is visible before the worker has announced it; stopping the workers lets every
    // announcement land.
    void settle() { manager->shutdown(); }

    std::unique_ptr<WorkflowManager> manager;
    Journal journal;
};

TEST_F(Pipelines, MasterWithoutMoreDestinationsIsVerifiedFromThePrimary) {
    const auto primary = folder("principal");
    const auto id = queue(*manager, job_for({.primary = primary}));
    const auto job = wait_finished(*manager, id);
    EXPECT_EQ(job.state, VERIFIED);
    EXPECT_EQ(job.detail, transition(Row::primary_only_done).detail);
    settle();
    EXPECT_EQ(journal.states(), (std::vector<std::string>{"INGESTING", "MASTER_VERIFIED", "VERIFIED"}));
    EXPECT_EQ(hash_events(*manager, id), std::vector<std::string>{std::string(transition(Row::primary_verified).hash_event)});
    EXPECT_EQ(read_file(fs::path(primary) / "Evento/DCIM/IMG_0001.JPG"), "primeira foto");
    EXPECT_EQ(job.master_report->at("state"), engine::STATE_VERIFIED);
}

TEST_F(Pipelines, MasterFansOutAndChecksEveryCopy) {
    const auto primary = folder("principal");
    const auto b = folder("b");
    const auto c = folder("c");
    const auto id = queue(*manager, job_for({.destinations = {b, c}, .primary = primary}));
    const auto job = wait_finished(*manager, id);
    EXPECT_EQ(job.state, VERIFIED) << job.detail;
    EXPECT_EQ(job.detail, transition(Row::check_passed).detail);
    settle();
    EXPECT_EQ(journal.states(), (std::vector<std::string>{"INGESTING", "MASTER_VERIFIED", "PENDING_DISTRIBUTION",
                                                          "DISTRIBUTING", "FINAL_CHECK", "VERIFIED"}));
    for (const auto& root : {b, c}) {
        EXPECT_EQ(read_file(fs::path(root) / "Evento/DCIM/clip.MP4").size(), CLIP_BYTES) << root;
    }
    EXPECT_EQ(job.distribution_report->at("state"), engine::STATE_VERIFIED);
    const auto approvals = hash_events(*manager, id);
    ASSERT_EQ(approvals.size(), 2u);
    EXPECT_EQ(approvals[1], "Checagem final aprovada: 9 cópias conferidas.");
}

// A verified primary copy is handed on from MASTER_VERIFIED by the card worker: to the
// distribution, or, once its PDF is written, to VERIFIED. A wait for an idle queue
// (`veldan-cli call jobs --wait`) that looked in between must not end as if all were done.
TEST_F(Pipelines, AJobHandedOnFromMasterVerifiedKeepsTheQueueBusy) {
    std::mutex mutex;
    std::map<std::string, std::vector<bool>> busy_in_master_verified;
    journal.on_event = [&](const std::string& id, const Json& event) {
        if (event["kind"] != "state" || event["state"] != "MASTER_VERIFIED") return;
        const bool busy = manager->busy();
        std::lock_guard guard(mutex);
        busy_in_master_verified[id].push_back(busy);
    };
    for (const bool more_destinations : {false, true}) {
        const std::string name = more_destinations ? "com_mais" : "so_principal";
        std::vector<std::string> destinations;
        if (more_destinations) destinations.push_back(folder(name + "_b"));
        const auto id = queue(*manager, job_for({.destinations = destinations, .primary = folder(name)}));
        EXPECT_EQ(wait_finished(*manager, id).state, VERIFIED) << name;
        std::lock_guard guard(mutex);
        EXPECT_EQ(busy_in_master_verified[id], std::vector<bool>{true}) << name;
    }
}

// A display told of a change (the desktop's end-of-job notice looks the job up) never runs
// while the worker that made the change holds the manager's lock.
TEST_F(Pipelines, WorkersAnnounceTheirChangesOutsideTheLock) {
    std::mutex mutex;
    std::vector<std::string> held;
    journal.on_event = [&](const std::string&, const Json& event) {
        if (event["kind"] != "state") return;
        // Another thread gets the lock unless the announcing one keeps it; the test's own
        // polling only holds it for a moment.
        const bool free = std::async(std::launch::async, [&] {
                              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                              while (std::chrono::steady_clock::now() < deadline) {
                                  if (manager->test_lock().try_lock()) {
                                      manager->test_lock().unlock();
                                      return true;
                                  }
                                  std::this_thread::yield();
                              }
                              return false;
                          }).get();
        std::lock_guard guard(mutex);
        if (!free) held.push_back(event["state"]);
    };
    const auto id = queue(*manager, job_for({.destinations = {folder("b")}, .primary = folder("principal")}));
    EXPECT_EQ(wait_finished(*manager, id).state, VERIFIED);
    settle();
    EXPECT_EQ(journal.states(), (std::vector<std::string>{"INGESTING", "MASTER_VERIFIED", "PENDING_DISTRIBUTION",
                                                          "DISTRIBUTING", "FINAL_CHECK", "VERIFIED"}));
    EXPECT_TRUE(held.empty()) << "announced under the lock: " << held.front();
}

TEST_F(Pipelines, MasterWithCheckPostponedEndsCopied) {
    const auto primary = folder("principal");
    const auto id = queue(*manager, job_for({.destinations = {folder("b")}, .primary = primary, .final_check = false}));
    const auto job = wait_finished(*manager, id);
    EXPECT_EQ(job.state, COPIED);
    EXPECT_EQ(job.detail, DETAIL_COPIED_CHECK_POSTPONED);
    EXPECT_EQ(job.distribution_report->at("state"), engine::STATE_PENDING_CHECK);
}

TEST_F(Pipelines, DistributionOfFilesAlreadyThereNeedsNoCheck) {
    const auto primary = folder("principal");
    const auto b = folder("b");
    fs::create_directories(fs::path(b) / "Evento");
    fs::copy(card() / "DCIM", fs::path(b) / "Evento/DCIM", fs::copy_options::recursive);
    const auto id = queue(*manager, job_for({.destinations = {b}, .primary = primary}));
    const auto job = wait_finished(*manager, id);
    EXPECT_EQ(job.state, VERIFIED);
    EXPECT_EQ(job.detail, transition(Row::distribution_verified).detail);
    settle();
    const auto states = journal.states();
    EXPECT_EQ(std::count(states.begin(), states.end(), "FINAL_CHECK"), 0);
}

TEST_F(Pipelines, RenamedPrimaryCopyKeepsItsNameEverywhere) {
    const auto primary = folder("principal");
    const auto b = folder("b");
    write_file(fs::path(primary) / "Evento/DCIM/IMG_0001.JPG", "outra foto com o mesmo nome");
    auto request = job_for({.destinations = {b}, .primary = primary});
    request.request.rename_conflicts = true;
    const auto id = queue(*manager, request);
    const auto job = wait_finished(*manager, id);
    ASSERT_EQ(job.state, VERIFIED) << job.detail;
    std::string renamed;
    const auto primary_report = job.master_report.whole();
    for (const auto& row : primary_report.at("files")) {
        if (row["relative"] == "DCIM/IMG_0001.JPG") {
            renamed = row["destinations"].begin()->value("target", "");
        }
    }
    ASSERT_FALSE(renamed.empty());
    EXPECT_EQ(read_file(fs::path(primary) / "Evento" / renamed), "primeira foto");
    EXPECT_EQ(read_file(fs::path(b) / "Evento" / renamed), "primeira foto");
    EXPECT_FALSE(fs::exists(fs::path(b) / "Evento/DCIM/IMG_0001.JPG"));
}

TEST_F(Pipelines, DirectToOneDestinationIsVerifiedWhateverTheCheckChoice) {
    for (bool check : {true, false}) {
        const auto to = folder(check ? "um_com" : "um_sem");
        const auto id = queue(*manager, job_for({.mode = "direct", .destinations = {to}, .final_check = check}));
        const auto job = wait_finished(*manager, id);
        EXPECT_EQ(job.state, VERIFIED) << check;
        EXPECT_EQ(job.detail, transition(Row::direct_verified).detail);
        EXPECT_EQ(job.master_report->at("state"), engine::STATE_VERIFIED);
        EXPECT_EQ(job.master_report->at("reports").size(), 1u);
    }
}

TEST_F(Pipelines, DirectToTwoWithCheckPostponedEndsCopiedThenChecksOnRequest) {
    const auto b = folder("b");
    const auto c = folder("c");
    const auto id = queue(*manager, job_for({.mode = "direct", .destinations = {b, c}, .final_check = false}));
    auto job = wait_finished(*manager, id);
    ASSERT_EQ(job.state, COPIED);
    EXPECT_EQ(job.master_report->at("state"), engine::STATE_PENDING_CHECK);
    EXPECT_EQ(manager->check_now(id), (Json{{"ok", true}}));
    job = wait_finished(*manager, id);
    EXPECT_EQ(job.state, VERIFIED);
    EXPECT_EQ(job.master_report->at("state"), engine::STATE_VERIFIED);
}

TEST_F(Pipelines, DirectWithCheckGoesThroughPendingCheck) {
    const auto id = queue(*manager, job_for({.mode = "direct", .destinations = {folder("b"), folder("c")},
                                             .strategy = "fila"}));
    const auto job = wait_finished(*manager, id);
    EXPECT_EQ(job.state, VERIFIED);
    settle();
    EXPECT_EQ(journal.states(),
              (std::vector<std::string>{"DIRECT_COPY", "PENDING_CHECK", "FINAL_CHECK", "VERIFIED"}));
}

TEST_F(Pipelines, ParallelRunsAtMostTwoEnginesAndKeepsDestinationOrder) {
    std::atomic<std::size_t> most{0};
    std::string id;
    journal.on_event = [&](const std::string& job_id, const Json& event) {
        if (event["kind"] != "file") return;
        std::lock_guard guard(manager->test_lock());
        most = std::max<std::size_t>(most, manager->test_active()[job_id].size());
    };
    const std::vector<std::string> targets = {folder("b"), folder("c"), folder("d")};
    id = queue(*manager, job_for({.mode = "direct", .destinations = targets, .strategy = "paralelo",
                                  .final_check = false}));
    const auto job = wait_finished(*manager, id);
    EXPECT_EQ(job.state, COPIED);
    EXPECT_LE(most.load(), 2u);
    EXPECT_GE(most.load(), 1u);
    const auto& reports = job.master_report->at("reports");
    ASSERT_EQ(reports.size(), 3u);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(reports[i]["prepared_destinations"][0], (fs::path(targets[i]) / "Evento").string());
    }
    EXPECT_EQ(reports[0]["state"], engine::STATE_VERIFIED) << "the first destination is read back";
    EXPECT_EQ(reports[1]["state"], engine::STATE_PENDING_CHECK);
}

TEST_F(Pipelines, FinalCheckFindsADivergentCopy) {
    const auto b = folder("b");
    const auto c = folder("c");
    const auto id = queue(*manager, job_for({.mode = "direct", .destinations = {b, c}, .final_check = false}));
    ASSERT_EQ(wait_finished(*manager, id).state, COPIED);
    write_file(fs::path(c) / "Evento/DCIM/IMG_0002.JPG", "segunda fotX");
    manager->check_now(id);
    const auto job = wait_finished(*manager, id);
    EXPECT_EQ(job.state, CHECK_ERROR);
    EXPECT_EQ(job.detail, fill(transition(Row::check_found_failures).detail, {{"failed", "1 cópia"}}));
    EXPECT_EQ(job.master_report->at("state"), engine::STATE_FAILED);
}

struct ChangedCard {
    std::string name;
    std::function<void(const fs::path& card)> change;
};

TEST_F(Pipelines, ACardChangedSinceQueueingIsRefused) {
    const std::vector<ChangedCard> cases = {
        {"file added", [](const fs::path& card) { write_file(card / "DCIM/IMG_0003.JPG", "nova"); }},
        {"time changed",
         [](const fs::path& card) {
             fs::last_write_time(card / "DCIM/IMG_0001.JPG",
                                 fs::last_write_time(card / "DCIM/IMG_0001.JPG") + std::chrono::seconds(5));
         }},
    };
    for (const auto& c : cases) {
        auto job = job_for({.primary = folder("p_" + std::to_string(&c - cases.data()))});
        c.change(card());
        const auto id = queue(*manager, job);
        const auto done = wait_finished(*manager, id);
        EXPECT_EQ(done.state, ERROR) << c.name;
        EXPECT_EQ(done.stage, STAGE_FAILURE) << c.name;
        EXPECT_EQ(done.detail,
                  "Falha de operação: BackupInputError: Arquivos da origem mudaram desde a preparação. Backup "
                  "bloqueado para não misturar cartões ou versões.")
            << c.name;
    }
}

TEST_F(Pipelines, ACardGoneBeforeTheWorkerTakesItIsAnOperationFailure) {
    auto job = job_for({.primary = folder("principal")});
    fs::remove_all(card());
    const auto id = queue(*manager, job);
    const auto done = wait_finished(*manager, id);
    EXPECT_EQ(done.state, ERROR);
    EXPECT_TRUE(done.detail.starts_with("Falha de operação: ")) << done.detail;
}

// A different file already under a copy's name, with no permission to rename, fails that copy.
TEST_F(Pipelines, AFailedCopyEndsTheCardPhaseInError) {
    struct Case {
        std::string mode;
        Row row;
    };
    for (const auto& c : {Case{"master", Row::primary_failed}, Case{"direct", Row::direct_failed}}) {
        const auto to = folder("ocupado_" + c.mode);
        write_file(fs::path(to) / "Evento/DCIM/IMG_0001.JPG", "outra foto");
        JobOptions options{.mode = c.mode};
        (c.mode == "master" ? options.primary : options.destinations.emplace_back()) = to;
        const auto job = wait_finished(*manager, queue(*manager, job_for(options)));
        EXPECT_EQ(job.state, ERROR) << c.mode;
        EXPECT_EQ(job.stage, transition(c.row).stage) << c.mode;
        EXPECT_EQ(job.detail, transition(c.row).detail) << c.mode;
        EXPECT_EQ(read_file(fs::path(to) / "Evento/DCIM/IMG_0001.JPG"), "outra foto");
    }
}

TEST_F(Pipelines, AFailedDistributionKeepsThePrimaryVerified) {
    const auto b = folder("b");
    write_file(fs::path(b) / "Evento/DCIM/IMG_0001.JPG", "outra foto");
    const auto job = wait_finished(*manager, queue(*manager, job_for({.destinations = {b}, .primary = folder("p")})));
    EXPECT_EQ(job.state, DISTRIBUTION_ERROR);
    EXPECT_EQ(job.detail, transition(Row::distribution_failed).detail);
    EXPECT_EQ(job.master_report->at("state"), engine::STATE_VERIFIED);
}

TEST_F(Pipelines, ACancelledDistributionKeepsThePrimaryVerified) {
    journal.on_event = [this, done = std::make_shared<std::atomic<bool>>(false)](const std::string& id,
                                                                                 const Json& event) {
        if (event["kind"] == "file" && event["phase"] == "DISTRIBUIÇÃO" && !done->exchange(true)) manager->cancel(id);
    };
    const auto job =
        wait_finished(*manager, queue(*manager, job_for({.destinations = {folder("b")}, .primary = folder("p")})));
    EXPECT_EQ(job.state, CANCELLED);
    EXPECT_EQ(job.stage, STAGE_DISTRIBUTION);
    EXPECT_EQ(job.detail, transition(Row::distribution_cancelled).detail);
}

class Distribution : public WorkflowTest {};

TEST_F(Distribution, AFinalCheckThatBreaksLeavesTheReportsAsTheyWere) {
    WorkflowManager manager(data(), false);
    JobRecord job = job_for({.mode = "direct", .destinations = {folder("b")}});
    job.state = PENDING_CHECK;
    job.master_report = Json{{"state", engine::STATE_PENDING_CHECK}, {"reports", Json::array({Json{{"files", 7}}})}};
    manager.test_jobs().push_back(std::make_unique<JobRecord>(job));
    manager.test_final_check(job.id);
    const auto after = record_of(manager, job.id);
    EXPECT_EQ(after.state, CHECK_ERROR);
    EXPECT_TRUE(after.detail.starts_with("Falha na checagem final: ")) << after.detail;
    EXPECT_EQ(after.master_report, job.master_report);
}

TEST_F(Distribution, IncompletePrimaryReportBlocksIt) {
    const auto primary = folder("principal");
    WorkflowManager card_only(data());
    const auto id = queue(card_only, job_for({.primary = primary}));
    auto verified = wait_finished(card_only, id);
    ASSERT_EQ(verified.state, VERIFIED);
    card_only.shutdown();

    struct Damage {
        std::string name;
        std::function<void(Json&)> apply;
    };
    const std::vector<Damage> damages = {
        {"row missing", [](Json& report) { report["files"].erase(report["files"].size() - 1); }},
        {"short hash", [](Json& report) { report["files"][0]["sha256"] = "abc"; }},
        {"a path named twice", [](Json& report) { report["files"][1] = report["files"][0]; }},
    };
    for (const auto& damage : damages) {
        WorkflowManager manager(temp / ("dados_" + std::to_string(&damage - damages.data())), false);
        auto job = verified;
        job.request.destinations = {folder("b")};
        job.state = PENDING_DISTRIBUTION;
        Json damaged = job.master_report.whole();
        damage.apply(damaged);
        job.master_report = std::move(damaged);
        manager.test_jobs().push_back(std::make_unique<JobRecord>(job));
        manager.test_distribute(job.id);
        const auto after = record_of(manager, job.id);
        EXPECT_EQ(after.state, DISTRIBUTION_ERROR) << damage.name;
        EXPECT_EQ(after.detail,
                  "Falha ao distribuir: BackupInputError: Manifesto da pasta principal está incompleto; "
                  "distribuição bloqueada.")
            << damage.name;
    }
}

TEST_F(Distribution, ReportsToCheckFollowBothShapes) {
    JobRecord master;
    master.master_report = Json{{"files", Json::array()}};
    master.distribution_report = Json{{"files", Json::array()}};
    using Place = std::pair<std::string, std::optional<std::size_t>>;
    EXPECT_EQ(WorkflowManager::test_reports_to_check(master),
              (std::vector<Place>{{"master_report", std::nullopt}, {"distribution_report", std::nullopt}}));
    JobRecord direct;
    direct.master_report = Json{{"state", "x"}, {"reports", Json::array({Json::object(), Json::object()})}};
    EXPECT_EQ(WorkflowManager::test_reports_to_check(direct),
              (std::vector<Place>{{"master_report", 0}, {"master_report", 1}}));
    EXPECT_TRUE(WorkflowManager::test_reports_to_check(JobRecord{}).empty());
}

}  // namespace
}  // namespace veldan::workflow::testing
