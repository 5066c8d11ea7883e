// The manager's life: what a restart makes of every stored state, what closing makes of the
// jobs still running, and when the manager counts as busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "engine/config.hpp"
#include "workflow/db.hpp"
#include "workflow/manager.hpp"
#include "workflow/sqlite.hpp"
#include "workflow_test_names.hpp"
#include "manager_fixture.hpp"
#include "sample_job.hpp"

namespace veldan::workflow::testing {
namespace {

enum class Queue { none, card, distribution };

struct RestartCase {
    std::string state;
    std::string stage;
    bool primary_verified;
    std::string want_state;
    std::string want_stage;   // empty: unchanged
    std::string want_detail;  // empty: unchanged
    Queue queue;
};

std::string name_of(const ::testing::TestParamInfo<RestartCase>& info) {
    return test_name(info.param.state + "_" + info.param.stage + (info.param.primary_verified ? "_verified" : ""));
}

class RestartRepair : public WorkflowTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartRepair, StoredStateBecomesWhereTheNextStartContinues) {
    const auto& c = GetParam();
    auto stored = sample_job();
    stored.state = stored_state(c.state);
    stored.stage = c.stage;
    stored.detail = "detalhe antigo";
    stored.updated = "2024-05-01T12:30:00+00:00";
    if (!c.primary_verified) stored.master_report = core::Json::object();
    {
        WorkflowDB db(data());
        db.save(stored);
    }

    WorkflowManager manager(data(), false);

    const auto loaded = record_of(manager, stored.id);
    EXPECT_EQ(state_name(loaded.state), c.want_state);
    EXPECT_EQ(loaded.stage, c.want_stage.empty() ? stored.stage : c.want_stage);
    EXPECT_EQ(loaded.detail, c.want_detail.empty() ? stored.detail : c.want_detail);
    const auto saved = manager.test_db().load().front();
    EXPECT_EQ(saved.state, loaded.state) << "the repair is stored";
    EXPECT_EQ(saved.updated, stored.updated) << "a restart never touches `updated`";
    EXPECT_TRUE(manager.test_db().events(stored.id).empty()) << "a restart writes no event";
    const auto card = manager.test_card_queue().snapshot();
    const auto distribution = manager.test_distribution_queue().snapshot();
    EXPECT_EQ(card.size(), c.queue == Queue::card ? 1u : 0u);
    EXPECT_EQ(distribution.size(), c.queue == Queue::distribution ? 1u : 0u);
}

const std::string RESUMED_CHECK{transition(Row::restart_check).detail};
const std::string CHECK_CARD{transition(Row::restart_card_interrupted).detail};

INSTANTIATE_TEST_SUITE_P(
    EveryStoredState, RestartRepair,
    ::testing::Values(
        RestartCase{"FINAL_CHECK", "checagem", true, "PENDING_CHECK", "checagem", RESUMED_CHECK, Queue::distribution},
        RestartCase{"PENDING_CHECK", "checagem", true, "PENDING_CHECK", "checagem", RESUMED_CHECK, Queue::distribution},
        RestartCase{"PAUSED", "checagem", false, "PENDING_CHECK", "checagem", RESUMED_CHECK, Queue::distribution},
        RestartCase{"INGESTING", "principal", false, "INTERRUPTED", "origem", CHECK_CARD, Queue::none},
        RestartCase{"DIRECT_COPY", "direta", false, "INTERRUPTED", "origem", CHECK_CARD, Queue::none},
        RestartCase{"PAUSED", "principal", false, "INTERRUPTED", "origem", CHECK_CARD, Queue::none},
        RestartCase{"PAUSED", "direta", true, "INTERRUPTED", "origem", CHECK_CARD, Queue::none},
        RestartCase{"DISTRIBUTING", "distribuição", true, "PENDING_DISTRIBUTION", "", "", Queue::distribution},
        RestartCase{"PENDING_DISTRIBUTION", "fila", true, "PENDING_DISTRIBUTION", "", "", Queue::distribution},
        RestartCase{"PAUSED", "distribuição", true, "PENDING_DISTRIBUTION", "", "", Queue::distribution},
        RestartCase{"DISTRIBUTING", "distribuição", false, "INTERRUPTED", "", "", Queue::none},
        RestartCase{"PAUSED", "distribuição", false, "INTERRUPTED", "", "", Queue::none},
        RestartCase{"QUEUED", "fila", false, "QUEUED", "", "", Queue::card},
        RestartCase{"MASTER_VERIFIED", "principal", true, "PENDING_DISTRIBUTION", "", "", Queue::distribution},
        RestartCase{"MASTER_VERIFIED", "principal", false, "INTERRUPTED", "", "", Queue::none},
        RestartCase{"INTERRUPTED", "origem", false, "INTERRUPTED", "", "", Queue::none},
        RestartCase{"VERIFIED", "concluído", true, "VERIFIED", "", "", Queue::none},
        RestartCase{"CHECK_ERROR", "checagem", true, "CHECK_ERROR", "", "", Queue::none}),
    name_of);

struct CloseCase {
    std::string state;
    std::string stage;
    std::string mode;
    bool primary_verified;
    std::string want_state;
    std::string want_stage;
    std::string want_detail;
};

class CloseRepair : public WorkflowTest, public ::testing::WithParamInterface<CloseCase> {};

// A job left in a running state with no worker to finish it, as when a worker's own state
// change could not be stored.
TEST_P(CloseRepair, RunningJobIsLeftResumable) {
    const auto& c = GetParam();
    WorkflowManager manager(data(), false);
    auto job = sample_job();
    job.state = stored_state(c.state);
    job.stage = c.stage;
    job.request.mode = c.mode;
    if (!c.primary_verified) job.master_report = core::Json::object();
    const auto before = job.updated;
    {
        std::lock_guard guard(manager.test_lock());
        manager.test_jobs().push_back(std::make_unique<JobRecord>(job));
    }

    manager.shutdown();

    const auto after = record_of(manager, job.id);
    EXPECT_EQ(state_name(after.state), c.want_state);
    EXPECT_EQ(after.stage, c.want_stage);
    EXPECT_EQ(after.detail, c.want_detail);
    EXPECT_NE(after.updated, before);
    ASSERT_EQ(manager.test_db().load().size(), 1u);
    EXPECT_EQ(state_name(manager.test_db().load().front().state), c.want_state);
    EXPECT_TRUE(manager.test_db().events(job.id).empty());
}

const std::string CLOSE_CHECK{transition(Row::close_check).detail};
const std::string CLOSE{DETAIL_CLOSE_INTERRUPTED};

INSTANTIATE_TEST_SUITE_P(
    ActiveStates, CloseRepair,
    ::testing::Values(
        CloseCase{"FINAL_CHECK", "checagem", "master", true, "PENDING_CHECK", "checagem", CLOSE_CHECK},
        CloseCase{"PAUSED", "checagem", "direct", false, "PENDING_CHECK", "checagem", CLOSE_CHECK},
        CloseCase{"DISTRIBUTING", "distribuição", "master", true, "PENDING_DISTRIBUTION", "fila", CLOSE},
        CloseCase{"INGESTING", "principal", "master", false, "INTERRUPTED", "origem", CLOSE},
        CloseCase{"DIRECT_COPY", "direta", "direct", true, "INTERRUPTED", "origem", CLOSE}),
    [](const auto& info) { return test_name(info.param.state + "_" + info.param.mode); });

TEST_F(WorkflowTest, ClosingDuringACardCopyCancelsItAndARestartKeepsThat) {
    const auto primary = folder("principal");
    std::string id;
    {
        WorkflowManager manager(data());
        Journal journal;
        // The closer is started on the card worker's thread; `closing` hands it over to this one.
        std::thread closer;
        std::atomic<bool> closing{false};
        journal.on_event = [&](const std::string&, const core::Json& event) {
            if (event["kind"] == "file" && event["path"] == "DCIM/clip.MP4" && !closing) {
                closer = std::thread([&] { manager.shutdown(); });
                closing = true;
            }
        };
        journal.attach(manager);
        id = queue(manager, job_for({.primary = primary}));
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!closing && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(closing.load());
        closer.join();
        manager.observe({});
        EXPECT_EQ(state_of(manager, id), CANCELLED);
        EXPECT_EQ(record_of(manager, id).detail, transition(Row::primary_cancelled).detail);
    }
    WorkflowManager again(data(), false);
    EXPECT_EQ(state_of(again, id), CANCELLED);
    EXPECT_FALSE(fs::exists(fs::path(primary) / "Evento/DCIM/clip.MP4"));
}

// A crash between the primary copy's verification and the distribution's start.
TEST_F(WorkflowTest, AJobStoppedWithItsPrimaryVerifiedIsDistributedAfterARestart) {
    const auto primary = folder("principal");
    const auto extra = folder("extra");
    std::string id;
    {
        WorkflowManager manager(data());
        id = queue(manager, job_for({.primary = primary}));
        ASSERT_EQ(wait_finished(manager, id).state, VERIFIED);
        manager.shutdown();
        auto stored = record_of(manager, id);
        stored.state = MASTER_VERIFIED;
        stored.request.destinations = {extra};
        manager.test_db().save(stored);
    }
    WorkflowManager manager(data());
    const auto job = wait_finished(manager, id);
    EXPECT_EQ(job.state, VERIFIED) << job.detail;
    EXPECT_EQ(veldan::testing::read_file(fs::path(extra) / "Evento/DCIM/clip.MP4").size(), CLIP_BYTES);
}

TEST_F(WorkflowTest, AJobStoppedWithItsPrimaryVerifiedAndNothingMoreToCopyEndsVerified) {
    std::string id;
    {
        WorkflowManager manager(data());
        id = queue(manager, job_for({.primary = folder("principal")}));
        ASSERT_EQ(wait_finished(manager, id).state, VERIFIED);
        manager.shutdown();
        auto stored = record_of(manager, id);
        stored.state = MASTER_VERIFIED;
        manager.test_db().save(stored);
    }
    WorkflowManager manager(data(), false);
    EXPECT_EQ(state_of(manager, id), VERIFIED);
    EXPECT_EQ(record_of(manager, id).detail, transition(Row::primary_only_done).detail);
    EXPECT_EQ(manager.test_db().load().front().state, VERIFIED);
    EXPECT_TRUE(manager.test_distribution_queue().snapshot().empty());
}

TEST_F(WorkflowTest, BusyCountsWaitingAndActiveJobsOnly) {
    WorkflowManager manager(data(), false);
    EXPECT_FALSE(manager.busy());
    auto job = sample_job();
    job.state = INTERRUPTED;
    {
        std::lock_guard guard(manager.test_lock());
        manager.test_jobs().push_back(std::make_unique<JobRecord>(job));
    }
    EXPECT_FALSE(manager.busy()) << "an interrupted job waits for the operator";
    for (const JobState state : {QUEUED, PENDING_DISTRIBUTION, PENDING_CHECK, INGESTING, PAUSED}) {
        manager.test_jobs().back()->state = state;
        EXPECT_TRUE(manager.busy()) << state;
    }
    for (const JobState state : {MASTER_VERIFIED, VERIFIED, CANCELLED}) {
        manager.test_jobs().back()->state = state;
        EXPECT_FALSE(manager.busy()) << state;
    }
}

TEST_F(WorkflowTest, StartTwiceKeepsTwoWorkers) {
    WorkflowManager manager(data());
    manager.start();
    EXPECT_EQ(manager.test_worker_count(), 2u);
    EXPECT_TRUE(manager.workers_running());
    EXPECT_EQ(manager.job_count(), 0u);
}

TEST_F(WorkflowTest, LoadedJobsAreCounted) {
    {
        WorkflowDB db(data());
        db.save(sample_job("a"));
        auto done = sample_job("b", "2024-05-02T12:00:00+00:00");
        done.state = VERIFIED;
        db.save(done);
    }
    WorkflowManager manager(data(), false);
    EXPECT_EQ(manager.job_count(), 2u);
}

TEST_F(WorkflowTest, UnknownIdIsNamedInQuotes) {
    WorkflowManager manager(data(), false);
    try {
        manager.test_job("nope");
        FAIL() << "no error";
    } catch (const UnknownJob& error) {
        EXPECT_STREQ(error.what(), "'nope'");
    }
}


// The job's event messages as a reader with a connection of its own finds them on disk.
std::vector<std::string> messages_on_disk(const fs::path& data, const std::string& id) {
    Connection reader(data / DATABASE_NAME);
    std::vector<std::string> messages;
    auto select = reader.prepare("SELECT message FROM events WHERE operation_id = ?1 ORDER BY id");
    select.bind(1, id);
    while (select.step()) messages.push_back(select.text(0));
    return messages;
}

std::vector<std::string> messages_of(const WorkflowManager& manager, const std::string& id) {
    std::vector<std::string> messages;
    for (const auto& event : manager.events(id, WorkflowDB::MAX_EVENT_LIMIT)) messages.push_back(event.message);
    return messages;
}

// Each state change is on disk, its event last, by the time it is announced; at the end the
// disk holds every event of the run in the order the engine reported them.
TEST_F(WorkflowTest, EveryStateChangeIsOnDiskWithTheEventsBeforeIt) {
    WorkflowManager manager(data());
    Journal journal;
    std::mutex mutex;
    std::vector<std::string> announced;
    std::vector<std::string> last_on_disk;
    journal.on_event = [&](const std::string& id, const core::Json& event) {
        if (event["kind"] != "state") return;
        const auto on_disk = messages_on_disk(data(), id);
        std::lock_guard guard(mutex);
        announced.push_back(event["detail"].get<std::string>());
        last_on_disk.push_back(on_disk.empty() ? "" : on_disk.back());
    };
    journal.attach(manager);
    const auto id = queue(manager, job_for({.primary = folder("principal")}));
    ASSERT_EQ(wait_finished(manager, id).state, VERIFIED);
    manager.shutdown();
    manager.observe({});

    EXPECT_EQ(last_on_disk, announced);
    EXPECT_EQ(announced.size(), 3u) << "INGESTING, MASTER_VERIFIED, VERIFIED";
    const auto stored = messages_on_disk(data(), id);
    EXPECT_EQ(stored, messages_of(manager, id));
    std::vector<std::string> files;
    for (const auto& message : stored) {
        if (message.starts_with("[PRINCIPAL] file: ")) files.push_back(message.substr(18));
    }
    EXPECT_EQ(files, (std::vector<std::string>{"DCIM/clip.MP4", "DCIM/IMG_0001.JPG", "DCIM/IMG_0002.JPG"}));
}

// Closing while a card is copied: when shutdown returns, the engine's events and the cancel
// are on disk in order, with no help from the next start.
TEST_F(WorkflowTest, ClosingLeavesEveryEventOnDiskBeforeShutdownReturns) {
    WorkflowManager manager(data());
    Journal journal;
    std::thread closer;
    std::mutex mutex;
    journal.on_event = [&](const std::string&, const core::Json& event) {
        std::lock_guard guard(mutex);
        if (event["kind"] == "file" && event["path"] == "DCIM/clip.MP4" && !closer.joinable()) {
            closer = std::thread([&] { manager.shutdown(); });
        }
    };
    journal.attach(manager);
    const auto id = queue(manager, job_for({.primary = folder("principal")}));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < limit) {
        {
            std::lock_guard guard(mutex);
            if (closer.joinable()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard guard(mutex);
        ASSERT_TRUE(closer.joinable());
    }
    closer.join();
    manager.observe({});

    const auto stored = messages_on_disk(data(), id);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.front(), transition(Row::primary_copy_starts).detail);
    EXPECT_EQ(stored.back(), transition(Row::primary_cancelled).detail);
    EXPECT_NE(std::find(stored.begin(), stored.end(), "[PRINCIPAL] file: DCIM/clip.MP4"), stored.end());
    EXPECT_EQ(stored, messages_of(manager, id));
}

}  // namespace
}  // namespace veldan::workflow::testing
