// How engine runs are hosted: engine events become job progress and stored events, the gate
// holds secondary engines while a card is read, and a state change stores and announces.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "engine/config.hpp"
#include "manager_fixture.hpp"
#include "sample_job.hpp"

namespace veldan::workflow::testing {
namespace {

using core::Json;

class Hosting : public WorkflowTest {
protected:
    void SetUp() override {
        WorkflowTest::SetUp();
        manager = std::make_unique<WorkflowManager>(data(), false);
        auto job = sample_job();
        id = job.id;
        manager->test_jobs().push_back(std::make_unique<JobRecord>(job));
    }
    std::unique_ptr<WorkflowManager> manager;
    std::string id;
};

TEST_F(Hosting, ProgressEventsUpdateTheJobInMemoryOnly) {
    auto receive = manager->test_callback(id, "PRINCIPAL");
    receive("progress", Json{{"done", 250}, {"total", 1000}, {"destination", "/b/Evento"},
                             {"destination_done", 250}, {"destination_total", 1000}});
    receive("progress", Json{{"done", 1}, {"total", 3}, {"destination", "/c/Evento"}});
    receive("file", Json{{"index", 2}, {"total", 2}, {"path", "DCIM/b.jpg"}});
    const auto progress = record_of(*manager, id).progress;
    EXPECT_EQ(progress.bytes_done, 1u);
    EXPECT_EQ(progress.bytes_total, 3u);
    EXPECT_DOUBLE_EQ(progress.stage_percent, 33.3);
    EXPECT_EQ(progress.current_file, "DCIM/b.jpg");
    EXPECT_EQ(progress.file_index, 2u);
    EXPECT_EQ(progress.file_total, 2u);
    ASSERT_EQ(progress.destinations.size(), 3u) << "the stored entry and the two new folders";
    EXPECT_EQ(progress.destinations[1].first, "/b/Evento");
    EXPECT_EQ(progress.destinations[1].second, (DestinationProgress{250, 1000}));
    EXPECT_EQ(progress.destinations[2].second, (DestinationProgress{0, 0}));
    EXPECT_GT(progress.speed_bps, 0u);
    const auto events = manager->test_db().events(id);
    ASSERT_EQ(events.size(), 1u) << "only the file event is stored";
    EXPECT_EQ(manager->test_db().load().size(), 0u) << "progress never saves the record";
}

TEST_F(Hosting, TotalsAbsentOrZero) {
    auto receive = manager->test_callback(id, "DIRETA");
    receive("progress", Json{{"done", 0}, {"total", 0}});
    EXPECT_EQ(record_of(*manager, id).progress.bytes_total, 0u);
    EXPECT_DOUBLE_EQ(record_of(*manager, id).progress.stage_percent, 0);
    receive("progress", Json::object());
    EXPECT_EQ(record_of(*manager, id).progress.bytes_total, 1u);
}

struct StoredCase {
    std::string kind;
    Json values;
    std::string level;  // empty: nothing stored
    std::string message;
    std::string file;
    std::string destination;
};

TEST_F(Hosting, EngineEventsBecomeStoredEvents) {
    const std::vector<StoredCase> cases = {
        {"result", Json{{"file", "DCIM/a.jpg"}, {"root", "/b/E"}, {"error", ""}}, "HASH", "[PRINCIPAL] result: DCIM/a.jpg",
         "DCIM/a.jpg", "/b/E"},
        {"result", Json{{"file", "DCIM/a.jpg"}, {"root", "/b/E"}, {"error", "Falhou a leitura"}}, "ERRO",
         "[PRINCIPAL] Falhou a leitura", "DCIM/a.jpg", "/b/E"},
        {"warning", Json{{"text", "Pouco espaço"}}, "AVISO", "[PRINCIPAL] Pouco espaço", "", ""},
        {"attempt", Json{{"file", "DCIM/a.jpg"}, {"destination", "/b/E"}, {"error", "E/S"}}, "ERRO",
         "[PRINCIPAL] E/S", "DCIM/a.jpg", ""},
        {"file", Json{{"path", "DCIM/a.jpg"}}, "INFO", "[PRINCIPAL] file: DCIM/a.jpg", "DCIM/a.jpg", ""},
        {"job_final", Json{{"state", "CONCLUÍDO E VERIFICADO"}}, "INFO", "[PRINCIPAL] job_final: CONCLUÍDO E VERIFICADO",
         "", ""},
        {"job_final", Json::object(), "INFO", "[PRINCIPAL] job_final: ", "", ""},
        {"state", Json{{"value", "copiando"}}, "", "", "", ""},
        {"progress", Json{{"done", 1}}, "", "", "", ""},
        {"report", Json{{"path", "/x"}}, "", "", "", ""},
        {"finished", Json::object(), "", "", "", ""},
    };
    auto receive = manager->test_callback(id, "PRINCIPAL");
    for (const auto& c : cases) {
        const auto before = manager->test_db().events(id, 5000).size();
        receive(c.kind, c.values);
        const auto events = manager->test_db().events(id, 5000);
        if (c.level.empty()) {
            EXPECT_EQ(events.size(), before) << c.kind << " stores nothing";
            continue;
        }
        ASSERT_EQ(events.size(), before + 1) << c.kind;
        const auto& stored = events.back();
        EXPECT_EQ(stored.level, c.level) << c.kind;
        EXPECT_EQ(stored.message, c.message) << c.kind;
        EXPECT_EQ(stored.file, c.file) << c.kind;
        EXPECT_EQ(stored.destination, c.destination) << c.kind;
        EXPECT_EQ(stored.payload, c.values) << c.kind;
    }
}

TEST_F(Hosting, StateChangeSavesThenStoresTheDetailAndAnnounces) {
    Journal journal;
    journal.attach(*manager);
    // Whoever is told may look at the job at once, from any thread, and find it as announced.
    std::optional<JobState> stored_when_told;
    bool lock_free_when_told = false;
    journal.on_event = [&](const std::string&, const Json&) {
        stored_when_told = manager->test_db().load().front().state;
        lock_free_when_told = std::async(std::launch::async, [&] {
                                  if (!manager->test_lock().try_lock()) return false;
                                  manager->test_lock().unlock();
                                  return true;
                              }).get();
    };
    manager->test_apply(id, Row::card_phase_failure, "Falha de operação: X: y");
    const auto saved = manager->test_db().load();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front().state, ERROR);
    EXPECT_EQ(saved.front().stage, STAGE_FAILURE);
    const auto events = manager->test_db().events(id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, LEVEL_INFO);
    EXPECT_EQ(events[0].message, "Falha de operação: X: y");
    EXPECT_EQ(events[0].file, "");
    EXPECT_EQ(journal.states(), std::vector<std::string>{"ERROR"});
    EXPECT_EQ(stored_when_told, ERROR);
    EXPECT_TRUE(lock_free_when_told);
}

// What a row does besides the change is what the table says of it: its PDF reports, and the
// queue it puts the job on.
TEST_F(Hosting, ARowThatWritesThePdfReportsWritesThemFirst) {
    manager->test_apply(id, Row::primary_only_done);
    const auto events = manager->test_db().events(id);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].message.starts_with("Relatório PDF gerado")) << events[0].message;
    EXPECT_EQ(events[1].message, "Pasta principal verificada; operação concluída.");
    EXPECT_TRUE(fs::exists(data() / "relatorios_pdf"));
}

TEST_F(Hosting, ARowPutsTheJobOnItsQueue) {
    struct Case {
        Row row;
        std::deque<std::string> card;
        std::deque<std::string> distribution;
    };
    for (const Case& c : {Case{Row::card_retried, {id}, {}}, Case{Row::check_requested, {}, {id}},
                          Case{Row::card_phase_failure, {}, {}}}) {
        SCOPED_TRACE(transition(c.row).row);
        WorkflowManager fresh(temp / ("dados_" + std::to_string(transition(c.row).row)), false);
        fresh.test_jobs().push_back(std::make_unique<JobRecord>(sample_job()));
        fresh.test_apply(id, c.row);
        EXPECT_EQ(fresh.test_card_queue().snapshot(), c.card);
        EXPECT_EQ(fresh.test_distribution_queue().snapshot(), c.distribution);
        EXPECT_EQ(record_of(fresh, id).state, transition(c.row).to);
    }
}

TEST_F(Hosting, RunEngineUnregistersAlsoWhenTheRunFails) {
    engine::BackupConfig cfg;
    cfg.source = (temp / "nada").string();
    cfg.destinations = {folder("b")};
    cfg.folder_name = "E";
    const auto report = manager->test_run_engine(id, cfg, "PRINCIPAL");
    EXPECT_NE(report->value("state", ""), engine::STATE_VERIFIED);
    EXPECT_TRUE(manager->test_active()[id].empty());
}

// The gate: a secondary engine waits at its checkpoints while a card is read.
class Gate : public WorkflowTest {
protected:
    engine::BackupConfig copy_of_card(const std::string& to) const {
        engine::BackupConfig cfg;
        cfg.source = card().string();
        cfg.destinations = {to};
        cfg.folder_name = "E";
        return cfg;
    }
    PriorityGate gate;
};

TEST_F(Gate, SecondaryEngineWaitsWhileACardIsReadThenGoesOn) {
    const auto to = folder("b");
    gate.set_foreground(true);
    GatedEngine secondary({}, gate, true);
    auto run = std::async(std::launch::async, [&] { return secondary.run(copy_of_card(to)); });
    // Nothing reaches the destination while the foreground is held.
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(fs::path(to) / "E/DCIM/clip.MP4"));
    gate.set_foreground(false);
    EXPECT_EQ(run.get().value("state", ""), engine::STATE_VERIFIED);
}

TEST_F(Gate, CancelWhileWaitingEndsTheRunOnceTheGateOpens) {
    const auto to = folder("b");
    gate.set_foreground(true);
    GatedEngine secondary({}, gate, true);
    auto run = std::async(std::launch::async, [&] { return secondary.run(copy_of_card(to)); });
    secondary.cancel();
    gate.set_foreground(false);
    EXPECT_TRUE(run.get().value("state", "").starts_with("CANCELADO"));
    EXPECT_FALSE(fs::exists(fs::path(to) / "E/DCIM/clip.MP4"));
}

TEST_F(Gate, CardEngineNeverWaits) {
    gate.set_foreground(true);
    GatedEngine card_engine({}, gate, false);
    EXPECT_EQ(card_engine.run(copy_of_card(folder("b"))).value("state", ""), engine::STATE_VERIFIED);
}

}  // namespace
}  // namespace veldan::workflow::testing
