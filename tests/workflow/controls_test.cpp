// Operator controls against real runs and against jobs placed in each state: what acts, what
// is refused with which text, and where each control leaves the job.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "engine/config.hpp"
#include "manager_fixture.hpp"
#include "sample_job.hpp"

namespace veldan::workflow::testing {
namespace {

using core::Json;

Json refusal(std::string_view text) { return Json{{"error", text}}; }
const Json OK = Json{{"ok", true}};

// Controls on jobs placed directly in a state, with no worker running.
class ControlRefusals : public WorkflowTest {
protected:
    void SetUp() override {
        WorkflowTest::SetUp();
        manager = std::make_unique<WorkflowManager>(data(), false);
    }
    std::string place(JobState state, std::string_view stage = STAGE_QUEUE) {
        auto job = sample_job(core::new_id());
        job.state = state;
        job.stage = stage;
        manager->test_jobs().push_back(std::make_unique<JobRecord>(job));
        return job.id;
    }
    std::unique_ptr<WorkflowManager> manager;
};

struct RefusalCase {
    std::string control;
    std::string state;
    std::string text;
};

TEST_F(ControlRefusals, StatesThatDoNotAllowTheControl) {
    const std::vector<RefusalCase> cases = {
        {"pause", "QUEUED", "Não existe transferência ativa para pausar."},
        {"pause", "PENDING_DISTRIBUTION", "Não existe transferência ativa para pausar."},
        {"pause", "PENDING_CHECK", "Não existe transferência ativa para pausar."},
        {"pause", "PAUSED", "Não existe transferência ativa para pausar."},
        {"pause", "INGESTING", "Motor ainda não começou a transferência."},
        {"pause", "FINAL_CHECK", "Motor ainda não começou a transferência."},
        {"resume", "INGESTING", "Operação não está pausada."},
        {"cancel", "VERIFIED", "Operação já terminou."},
        {"cancel", "COPIED", "Operação já terminou."},
        {"cancel", "CANCELLED", "Operação já terminou."},
        {"cancel", "MASTER_VERIFIED", "Estado não permite cancelamento."},
        {"retry", "CANCELLED", "Estado não permite retomada."},
        {"retry", "QUEUED", "Estado não permite retomada."},
        {"retry", "VERIFIED", "Estado não permite retomada."},
        {"check_now", "VERIFIED", "Não há cópias aguardando checagem neste trabalho."},
        {"check_now", "PENDING_CHECK", "Não há cópias aguardando checagem neste trabalho."},
    };
    for (const auto& c : cases) {
        const auto id = place(stored_state(c.state));
        Json answer;
        if (c.control == "pause") answer = manager->pause(id);
        if (c.control == "resume") answer = manager->resume(id);
        if (c.control == "cancel") answer = manager->cancel(id);
        if (c.control == "retry") answer = manager->resume_interrupted(id);
        if (c.control == "check_now") answer = manager->check_now(id);
        EXPECT_EQ(answer, refusal(c.text)) << c.control << " " << c.state;
        EXPECT_EQ(state_name(state_of(*manager, id)), c.state) << c.control << " " << c.state;
    }
}

TEST_F(ControlRefusals, UnknownIdFails) {
    EXPECT_THROW(manager->pause("nope"), UnknownJob);
    EXPECT_THROW(manager->check_now("nope"), UnknownJob);
}

TEST_F(ControlRefusals, CancelBeforeTheWorkStartsIsImmediate) {
    struct Case {
        std::string state;
        std::string want_state;
        std::string want_stage;
        std::string want_detail;
    };
    for (const auto& c : std::vector<Case>{
             {"QUEUED", "CANCELLED", "cancelado", std::string(transition(Row::cancelled_while_waiting).detail)},
             {"PENDING_DISTRIBUTION", "CANCELLED", "cancelado", std::string(transition(Row::cancelled_while_waiting).detail)},
             {"PENDING_CHECK", "COPIED", "concluído", std::string(transition(Row::check_cancelled_before_start).detail)},
         }) {
        const auto id = place(stored_state(c.state));
        EXPECT_EQ(manager->cancel(id), OK);
        const auto job = record_of(*manager, id);
        EXPECT_EQ(state_name(job.state), c.want_state);
        EXPECT_EQ(job.stage, c.want_stage);
        EXPECT_EQ(job.detail, c.want_detail);
    }
}

// Whoever is told of a control's change (the desktop's notice looks the job up) never waits for
// the lock the control took; nor does a progress callback wait while a cancel writes the PDF
// reports of a check that never started.
TEST_F(ControlRefusals, ControlsTellOfTheirChangeOutsideTheLock) {
    const auto lock_is_free = [this] {
        return std::async(std::launch::async, [this] {
                   if (!manager->test_lock().try_lock()) return false;
                   manager->test_lock().unlock();
                   return true;
               }).get();
    };
    std::vector<std::string> held;
    manager->observe([&](const std::string&, const Json& event) {
        if (!lock_is_free()) held.push_back(event["state"]);
    });
    const auto waiting_check = place(PENDING_CHECK, STAGE_CHECK);
    const auto copied = place(COPIED, STAGE_DONE);
    const auto interrupted = place(INTERRUPTED, STAGE_SOURCE);
    manager->test_job(interrupted).request.source = card().string();
    EXPECT_EQ(manager->cancel(waiting_check), OK);
    EXPECT_EQ(manager->check_now(copied), OK);
    EXPECT_EQ(manager->resume_interrupted(interrupted), OK);
    EXPECT_EQ(manager->cancel(interrupted), OK);
    manager->observe({});
    EXPECT_TRUE(held.empty()) << "told under the lock: " << held.front();
    EXPECT_EQ(state_of(*manager, waiting_check), COPIED);
    EXPECT_TRUE(fs::exists(data() / "relatorios_pdf" / ("VELDAN_RELATORIO_" + waiting_check + ".pdf")));
}

TEST_F(ControlRefusals, AnInterruptedJobCanBeWithdrawn) {
    const auto id = place(INTERRUPTED, STAGE_SOURCE);
    EXPECT_EQ(manager->cancel(id), OK);
    EXPECT_EQ(state_of(*manager, id), CANCELLED);
    EXPECT_EQ(record_of(*manager, id).stage, STAGE_SOURCE);
}

TEST_F(ControlRefusals, RetryWithTheCardRemovedKeepsTheJob) {
    const auto id = place(ERROR, STAGE_FAILURE);
    manager->test_job(id).request.mode = "direct";
    manager->test_job(id).request.source = (temp / "sem_cartao").string();
    EXPECT_EQ(manager->resume_interrupted(id), refusal("Origem desconectada. Reinsira o cartão antes de retomar."));
    EXPECT_EQ(state_of(*manager, id), ERROR);
}

TEST_F(ControlRefusals, RetryOfAFailedDistributionNeedsNoCard) {
    const auto id = place(DISTRIBUTION_ERROR, STAGE_DISTRIBUTION);
    manager->test_job(id).request.source = (temp / "sem_cartao").string();
    EXPECT_EQ(manager->resume_interrupted(id), OK);
    const auto job = record_of(*manager, id);
    EXPECT_EQ(job.state, PENDING_DISTRIBUTION);
    EXPECT_EQ(job.detail, transition(Row::distribution_retried).detail);
    EXPECT_EQ(manager->test_distribution_queue().snapshot().size(), 1u);
    EXPECT_EQ(manager->resume_interrupted(id), refusal("Estado não permite retomada.")) << "a second retry";
}

TEST_F(ControlRefusals, RetryGoesBackToTheCard) {
    const auto id = place(INTERRUPTED, STAGE_SOURCE);
    manager->test_job(id).request.source = card().string();
    EXPECT_EQ(manager->resume_interrupted(id), OK);
    EXPECT_EQ(state_of(*manager, id), QUEUED);
    EXPECT_EQ(record_of(*manager, id).detail, transition(Row::card_retried).detail);
    EXPECT_EQ(manager->test_card_queue().snapshot().size(), 1u);
}

// Controls on running jobs, acting from the engine's own events.
class LiveControls : public WorkflowTest {
protected:
    void SetUp() override {
        WorkflowTest::SetUp();
        manager = std::make_unique<WorkflowManager>(data());
        journal.attach(*manager);
    }
    void TearDown() override { manager->shutdown(); }

    // Calls `act` once, on the engine's thread, when the clip starts in `phase`.
    void on_clip(const std::string& phase, std::function<void(const std::string& id)> act) {
        journal.on_event = [this, phase, act, done = std::make_shared<std::atomic<bool>>(false)](
                               const std::string& id, const Json& event) {
            if (event["kind"] == "file" && event["phase"] == phase && event["path"] == "DCIM/clip.MP4" &&
                !done->exchange(true)) {
                act(id);
            }
        };
    }

    std::unique_ptr<WorkflowManager> manager;
    Journal journal;
};

TEST_F(LiveControls, PauseAndResumeACardCopy) {
    std::promise<Json> answer;
    auto paused = answer.get_future();
    on_clip("PRINCIPAL", [&](const std::string& id) { answer.set_value(manager->pause(id)); });
    const auto id = queue(*manager, job_for({.primary = folder("principal")}));
    auto job = wait_for(*manager, id, PAUSED);
    EXPECT_EQ(paused.get(), OK);
    EXPECT_EQ(job.stage, STAGE_PRIMARY);
    EXPECT_EQ(job.detail, transition(Row::paused).detail);
    EXPECT_EQ(manager->resume(id), OK);
    EXPECT_EQ(state_of(*manager, id), INGESTING);
    job = wait_finished(*manager, id);
    EXPECT_EQ(job.state, VERIFIED);
}

TEST_F(LiveControls, CancelAPausedCardCopy) {
    on_clip("DIRETA", [&](const std::string& id) { manager->pause(id); });
    const auto id = queue(*manager, job_for({.mode = "direct", .destinations = {folder("b")}}));
    wait_for(*manager, id, PAUSED);
    EXPECT_EQ(manager->cancel(id), OK);
    const auto job = wait_finished(*manager, id);
    EXPECT_EQ(job.state, CANCELLED);
    EXPECT_EQ(job.stage, STAGE_DIRECT);
    EXPECT_EQ(job.detail, transition(Row::direct_cancelled).detail);
    EXPECT_FALSE(job.master_report->at("reports").empty()) << "the reports are stored";
}

TEST_F(LiveControls, PauseBothEnginesOfAParallelCopy) {
    on_clip("DIRETA", [&](const std::string& id) { manager->pause(id); });
    const auto id = queue(*manager, job_for({.mode = "direct", .destinations = {folder("b"), folder("c")},
                                             .strategy = "paralelo", .final_check = false}));
    wait_for(*manager, id, PAUSED);
    EXPECT_EQ(manager->resume(id), OK);
    EXPECT_EQ(state_of(*manager, id), DIRECT_COPY);
    EXPECT_EQ(wait_finished(*manager, id).state, COPIED);
}

TEST_F(LiveControls, PauseAFinalCheckAndResumeIt) {
    on_clip("CHECAGEM", [&](const std::string& id) { manager->pause(id); });
    const auto id = queue(*manager, job_for({.mode = "direct", .destinations = {folder("b"), folder("c")}}));
    auto job = wait_for(*manager, id, PAUSED);
    EXPECT_EQ(job.stage, STAGE_CHECK);
    EXPECT_EQ(manager->resume(id), OK);
    EXPECT_EQ(state_of(*manager, id), FINAL_CHECK);
    EXPECT_EQ(wait_finished(*manager, id).state, VERIFIED);
}

TEST_F(LiveControls, CancelARunningFinalCheckLeavesTheCopiesWaiting) {
    on_clip("CHECAGEM", [&](const std::string& id) { manager->cancel(id); });
    const auto id = queue(*manager, job_for({.mode = "direct", .destinations = {folder("b"), folder("c")}}));
    const auto job = wait_finished(*manager, id);
    EXPECT_EQ(job.state, COPIED);
    EXPECT_EQ(job.detail, transition(Row::check_cancelled).detail);
    EXPECT_EQ(job.master_report->at("state"), engine::STATE_PENDING_CHECK) << "the check's results are discarded";
}

TEST_F(LiveControls, ACancelledQueuedJobIsNeverCopied) {
    on_clip("PRINCIPAL", [&](const std::string& id) { manager->pause(id); });
    const auto first = queue(*manager, job_for({.primary = folder("p1")}));
    wait_for(*manager, first, PAUSED);
    const auto second = queue(*manager, job_for({.primary = folder("p2")}));
    EXPECT_EQ(manager->cancel(second), OK);
    manager->resume(first);
    EXPECT_EQ(wait_finished(*manager, first).state, VERIFIED);
    EXPECT_EQ(state_of(*manager, second), CANCELLED);
    EXPECT_FALSE(fs::exists(temp / "p2/Evento"));
}

TEST_F(LiveControls, RetryAfterAFailedCheckForcesTheCheckAgain) {
    const auto b = folder("b");
    const auto c = folder("c");
    const auto id = queue(*manager, job_for({.mode = "direct", .destinations = {b, c}, .final_check = false}));
    ASSERT_EQ(wait_finished(*manager, id).state, COPIED);
    veldan::testing::write_file(fs::path(c) / "Evento/DCIM/IMG_0002.JPG", "segunda fotX");
    manager->check_now(id);
    ASSERT_EQ(wait_finished(*manager, id).state, CHECK_ERROR);
    EXPECT_EQ(manager->resume_interrupted(id), OK);
    const auto job = wait_finished(*manager, id);
    EXPECT_EQ(job.state, VERIFIED) << job.detail;
    manager->shutdown();
    const auto states = journal.states();
    EXPECT_NE(std::find(states.rbegin(), states.rbegin() + 4, "PENDING_CHECK"), states.rbegin() + 4)
        << "the postponed check ran because of the retry";
}

}  // namespace
}  // namespace veldan::workflow::testing
