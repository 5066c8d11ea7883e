// A cancel or a shutdown that arrives while a worker is between reading a job and starting
// its work: the job is never started after it, nothing is copied, and a stop that outlives
// its time limit still ends with every record consistent.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "manager_fixture.hpp"

namespace veldan::workflow::testing {
namespace {

using namespace std::chrono_literals;

// Lets a test act on the worker's own thread right before a step begins.
class SteppedManager : public WorkflowManager {
public:
    explicit SteppedManager(const fs::path& data) : WorkflowManager(data, false) {}
    ~SteppedManager() override {
        try {
            shutdown();
        } catch (const std::exception&) {
            // The base waits for the worker.
        }
    }

    std::function<void(const std::string& id)> after_card_check;
    std::function<void(const std::string& id)> before_distribution;
    std::function<void(const std::string& id)> before_final_check;

    void _assert_same_source(const JobRecord& job) override {
        WorkflowManager::_assert_same_source(job);
        if (after_card_check) after_card_check(job.id);
    }
    void _distribute(const std::string& id) override {
        if (before_distribution) before_distribution(id);
        WorkflowManager::_distribute(id);
    }
    void _final_check(const std::string& id) override {
        if (before_final_check) before_final_check(id);
        WorkflowManager::_final_check(id);
    }
};

bool holds_any_file(const fs::path& root) {
    if (!fs::exists(root)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().filename().string().rfind("VELDAN_", 0) != 0) return true;
    }
    return false;
}

class StartRaces : public WorkflowTest {
protected:
    void SetUp() override {
        WorkflowTest::SetUp();
        manager = std::make_unique<SteppedManager>(data());
        journal.attach(*manager);
        manager->start();
    }
    // Lets every announcement of the workers land before the journal is read.
    void settle() { manager->shutdown(); }

    bool passed_through(JobState state) const {
        const auto states = journal.states();
        return std::find(states.begin(), states.end(), state_name(state)) != states.end();
    }

    // Declared first so that it outlives the manager, whose workers announce until they stop.
    Journal journal;
    std::unique_ptr<SteppedManager> manager;
};

TEST_F(StartRaces, ACardJobCancelledWhileItsCardIsCheckedCopiesNothing) {
    for (const auto& mode : {std::string(MODE_MASTER), std::string(MODE_DIRECT)}) {
        SCOPED_TRACE(mode);
        const auto target = folder("alvo-" + mode);
        manager->after_card_check = [this](const std::string& id) { EXPECT_EQ(manager->cancel(id)["ok"], true); };
        const auto id = queue(*manager, job_for({.mode = mode,
                                                 .destinations = mode == MODE_DIRECT ? std::vector{target}
                                                                                     : std::vector<std::string>{},
                                                 .primary = mode == MODE_MASTER ? target : std::string()}));
        const auto job = wait_finished(*manager, id);
        EXPECT_EQ(job.state, CANCELLED);
        EXPECT_EQ(job.stage, STAGE_CANCELLED);
        EXPECT_EQ(job.detail, transition(Row::cancelled_while_waiting).detail);
        EXPECT_TRUE(job.master_report->empty()) << "no engine ran";
        EXPECT_FALSE(holds_any_file(target));
    }
    settle();
    EXPECT_FALSE(passed_through(INGESTING));
    EXPECT_FALSE(passed_through(DIRECT_COPY));
}

TEST_F(StartRaces, ADistributionCancelledAsItIsTakenSendsNothing) {
    const auto extra = folder("extra");
    manager->before_distribution = [this](const std::string& id) { EXPECT_EQ(manager->cancel(id)["ok"], true); };
    const auto id = queue(*manager, job_for({.destinations = {extra}, .primary = folder("principal")}));
    const auto job = wait_finished(*manager, id);
    settle();
    EXPECT_EQ(job.state, CANCELLED);
    EXPECT_EQ(record_of(*manager, id).state, CANCELLED) << "nothing moved it on";
    EXPECT_FALSE(passed_through(DISTRIBUTING));
    EXPECT_FALSE(holds_any_file(extra));
    EXPECT_EQ(manager->test_db().load().front().state, CANCELLED);
}

TEST_F(StartRaces, AFinalCheckCancelledAsItIsTakenNeverStarts) {
    manager->before_final_check = [this](const std::string& id) { EXPECT_EQ(manager->cancel(id)["ok"], true); };
    const auto id = queue(*manager, job_for({.mode = "direct", .destinations = {folder("b"), folder("c")}}));
    const auto job = wait_finished(*manager, id);
    settle();
    EXPECT_EQ(record_of(*manager, id).state, COPIED);
    EXPECT_EQ(job.detail, transition(Row::check_cancelled_before_start).detail);
    EXPECT_FALSE(passed_through(FINAL_CHECK));
}

TEST_F(StartRaces, ACancelBetweenTheStartAndTheEngineStillStopsTheCopy) {
    const auto primary = folder("principal");
    journal.on_event = [this](const std::string& id, const core::Json& event) {
        if (event["kind"] == "state" && event["state"] == INGESTING) {
            EXPECT_EQ(manager->cancel(id)["ok"], true);
        }
    };
    const auto id = queue(*manager, job_for({.destinations = {folder("extra")}, .primary = primary}));
    const auto job = wait_finished(*manager, id);
    EXPECT_EQ(job.state, CANCELLED);
    EXPECT_EQ(job.detail, transition(Row::primary_cancelled).detail);
    EXPECT_FALSE(holds_any_file(primary));
}

TEST_F(WorkflowTest, AStopThatOutlivesItsLimitStillEndsConsistent) {
    const auto primary = folder("principal");
    std::string id;
    {
        // Declared before the manager: its destructor waits for the worker that uses them.
        Journal journal;
        std::promise<void> reached;
        std::promise<void> released;
        auto release = released.get_future().share();
        SteppedManager manager(data());
        manager.worker_stop_wait = 50ms;
        journal.attach(manager);
        // The worker is held right after the job started, before its engine registers: the
        // engine comes after shutdown's cancel sweep.
        journal.on_event = [&](const std::string&, const core::Json& event) {
            if (event["kind"] == "state" && event["state"] == INGESTING) {
                reached.set_value();
                release.wait();
            }
        };
        manager.start();
        id = queue(manager, job_for({.primary = primary}));
        reached.get_future().wait();
        try {
            manager.shutdown();
            ADD_FAILURE() << "the stop must report the worker still writing";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Encerramento em andamento: motor ainda está gravando. Não retire o cartão.");
        }
        released.set_value();
    }
    WorkflowDB db(data());
    const auto stored = db.load();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().state, CANCELLED);
    EXPECT_EQ(stored.front().detail, transition(Row::primary_cancelled).detail);
    EXPECT_FALSE(holds_any_file(primary));
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".veldan-partial-"), std::string::npos) << entry.path();
    }
}

TEST_F(WorkflowTest, AShutdownDuringTheCardCheckLeavesTheJobQueued) {
    const auto primary = folder("principal");
    {
        std::promise<void> stopping;
        SteppedManager manager(data());
        manager.worker_stop_wait = 1ms;
        // The stop begins on the card worker itself, so it cannot wait for it: it sets the flag,
        // gives up at once, and the worker goes on to the start of the copy.
        manager.after_card_check = [&](const std::string&) {
            EXPECT_THROW(manager.shutdown(), std::runtime_error);
            stopping.set_value();
        };
        manager.start();
        queue(manager, job_for({.primary = primary}));
        stopping.get_future().wait();
    }
    WorkflowDB db(data());
    EXPECT_EQ(db.load().front().state, QUEUED) << "the next start copies it";
    EXPECT_FALSE(holds_any_file(primary));
}

}  // namespace
}  // namespace veldan::workflow::testing
