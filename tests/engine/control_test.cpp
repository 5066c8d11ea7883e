#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "engine/engine.hpp"
#include "engine_fixture.hpp"
#include "support/temp_dir.hpp"

namespace veldan::engine {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::EngineTest;
using testing::EventLog;
using testing::read_file;
using testing::RecordedEvent;

using namespace std::chrono_literals;

const std::string PAUSED = "Pausado (o arquivo atual pode aguardar)";
const std::string RESUMING = "Retomando";
const std::string CANCEL_REQUESTED = "Cancelamento solicitado";
// Generous: these bounds only keep a broken build from hanging, they measure nothing.
constexpr auto PATIENCE = 30s;

// Counts how often the run's own thread enters, passes and leaves by a cancel its wait points.
// The threads that stage the next copies wait at wait points of their own, uncounted.
class CountingEngine : public BackupEngine {
public:
    using BackupEngine::BackupEngine;
    std::atomic<std::thread::id> run_thread;
    std::atomic<int> entered{0};
    std::atomic<int> returned{0};
    std::atomic<int> raised{0};

    void checkpoint() override {
        if (std::this_thread::get_id() != run_thread.load()) return BackupEngine::checkpoint();
        ++entered;
        try {
            BackupEngine::checkpoint();
        } catch (const core::BackupCancelled&) {
            ++raised;
            throw;
        }
        ++returned;
    }
};

template <typename Predicate>
bool eventually(Predicate&& predicate) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Calls checkpoint on a thread of its own, as the engine's work does while the operator
// uses the controls from another.
struct CheckpointOnAnotherThread {
    std::atomic<bool> started{false};
    std::future<void> done;

    explicit CheckpointOnAnotherThread(BackupEngine& engine) {
        done = std::async(std::launch::async, [this, &engine] {
            started = true;
            engine.checkpoint();
        });
        EXPECT_TRUE(eventually([this] { return started.load(); }));
    }
};

std::vector<std::string> state_texts(const EventLog& log) { return log.texts("state"); }

TEST(Control, ControlsEmitTheirStateOnTheCallingThread) {
    EventLog log;
    std::vector<std::thread::id> threads;
    log.on_event = [&](const std::string&, const Json&) { threads.push_back(std::this_thread::get_id()); };
    BackupEngine engine(log.callback());

    std::thread::id operator_thread;
    std::thread([&] {
        operator_thread = std::this_thread::get_id();
        engine.pause();
        engine.pause();
        engine.resume();
        engine.cancel();
        engine.cancel();
    }).join();

    EXPECT_EQ(state_texts(log),
              (std::vector<std::string>{PAUSED, PAUSED, RESUMING, CANCEL_REQUESTED, CANCEL_REQUESTED}));
    for (const auto& event : log.events()) EXPECT_EQ(event.values, (Json{{"value", event.values["value"]}}));
    EXPECT_EQ(threads, std::vector<std::thread::id>(5, operator_thread));
}

TEST(Control, ResumeOfAnEngineThatIsNotPausedOnlyEmits) {
    EventLog log;
    BackupEngine engine(log.callback());
    engine.resume();
    EXPECT_NO_THROW(engine.checkpoint());
    EXPECT_EQ(state_texts(log), std::vector<std::string>{RESUMING});
}

TEST(Control, CancelMakesEveryLaterCheckpointRaise) {
    EventLog log;
    BackupEngine engine(log.callback());
    EXPECT_NO_THROW(engine.checkpoint());
    engine.cancel();
    for (int i = 0; i < 3; ++i) {
        try {
            engine.checkpoint();
            ADD_FAILURE() << "checkpoint returned after a cancel";
        } catch (const core::BackupCancelled& error) {
            EXPECT_STREQ(error.what(), "Operação cancelada pelo operador.");
        }
    }
    // The cancel is never taken back.
    engine.resume();
    EXPECT_THROW(engine.checkpoint(), core::BackupCancelled);
    engine.pause();
    EXPECT_THROW(engine.checkpoint(), core::BackupCancelled);
}

TEST(Control, PausedCheckpointWaitsUntilResume) {
    EventLog log;
    BackupEngine engine(log.callback());
    engine.pause();
    CheckpointOnAnotherThread work(engine);

    // Several polling periods pass; the work must still be held.
    EXPECT_EQ(work.done.wait_for(600ms), std::future_status::timeout);
    engine.resume();
    ASSERT_EQ(work.done.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_NO_THROW(work.done.get());
    EXPECT_EQ(state_texts(log), (std::vector<std::string>{PAUSED, RESUMING}));
}

TEST(Control, CancelWakesAPausedCheckpoint) {
    EventLog log;
    BackupEngine engine(log.callback());
    engine.pause();
    CheckpointOnAnotherThread work(engine);
    EXPECT_EQ(work.done.wait_for(300ms), std::future_status::timeout);

    engine.cancel();
    ASSERT_EQ(work.done.wait_for(PATIENCE), std::future_status::ready);
    try {
        work.done.get();
        FAIL() << "a cancelled checkpoint returned";
    } catch (const core::BackupCancelled& error) {
        EXPECT_STREQ(error.what(), "Operação cancelada pelo operador.");
    }
    EXPECT_EQ(state_texts(log), (std::vector<std::string>{PAUSED, CANCEL_REQUESTED}));
}

TEST(Control, EmitHandsTheValuesOverUnchanged) {
    EventLog log;
    BackupEngine engine(log.callback());
    const Json values = {{"file", "DCIM/IMG_0001.JPG"}, {"destination", "/mnt/b/Evento"}, {"attempt", 2}};
    engine.emit("attempt", values);
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "attempt");
    EXPECT_EQ(core::json_compact(events[0].values), core::json_compact(values));
}

TEST(Control, EngineWithoutCallbackStillControls) {
    BackupEngine engine;
    EXPECT_NO_THROW(engine.emit("warning", {{"text", "x"}}));
    engine.pause();
    engine.resume();
    EXPECT_NO_THROW(engine.checkpoint());
}

TEST(Control, CallbackFailureReachesTheEmitter) {
    BackupEngine engine([](const std::string&, const Json&) { throw std::logic_error("callback broke"); });
    EXPECT_THROW(engine.emit("warning", {{"text", "x"}}), std::logic_error);
    EXPECT_THROW(engine.pause(), std::logic_error);
}

// A run on a card of a few files into one backup folder, on a thread of its own, paused from
// its own thread right after it announced its first file.
class ControlRun : public EngineTest {
protected:
    CountingEngine engine{log.callback()};
    std::atomic<int> entered_before_pause{-1};
    std::future<Json> run;

    ControlRun() {
        card_file("DCIM/IMG_0001.JPG", "first");
        card_file("DCIM/IMG_0002.JPG", "second");
        log.on_event = [this](const std::string& kind, const Json& values) {
            if (kind == "file" && values["index"] == 1) {
                entered_before_pause = engine.entered.load();
                engine.pause();
            }
        };
        const BackupConfig cfg = config({destination("out").string()});
        run = std::async(std::launch::async, [this, cfg] {
            engine.run_thread = std::this_thread::get_id();
            return engine.run(cfg);
        });
    }

    // A failed test must not leave the run paused forever: the future waits for it.
    ~ControlRun() override {
        if (run.valid() && run.wait_for(0s) != std::future_status::ready) engine.cancel();
    }

    // True once the run's next wait point after the pause holds it.
    bool held() {
        return eventually([this] { return entered_before_pause >= 0 && engine.entered > entered_before_pause; });
    }

    int index_of(const std::string& kind, const std::string& text) const {
        const auto events = log.events();
        for (std::size_t i = 0; i < events.size(); ++i) {
            const std::string shown = events[i].values.value(kind == "state" ? "value" : "text", "");
            if (events[i].kind == kind && shown == text) return static_cast<int>(i);
        }
        return -1;
    }
    int first(const std::string& kind) const {
        const auto kinds = log.kinds();
        const auto found = std::find(kinds.begin(), kinds.end(), kind);
        return found == kinds.end() ? -1 : static_cast<int>(found - kinds.begin());
    }
};

TEST_F(ControlRun, PauseHoldsTheRunAtItsNextWaitPointUntilResume) {
    ASSERT_TRUE(held());
    EXPECT_EQ(run.wait_for(600ms), std::future_status::timeout);
    EXPECT_EQ(engine.returned.load(), engine.entered.load() - 1);
    EXPECT_EQ(first("result"), -1) << "a copy went on while paused";

    engine.resume();
    ASSERT_EQ(run.wait_for(PATIENCE), std::future_status::ready);
    const Json report = run.get();
    EXPECT_EQ(report["state"], STATE_VERIFIED);
    EXPECT_EQ(engine.raised.load(), 0);
    EXPECT_EQ(engine.returned.load(), engine.entered.load());
    // "Retomando" is announced on the operator's thread once the run may already go on.
    EXPECT_LT(index_of("state", PAUSED), index_of("state", RESUMING));

    // The controls' events go to the journal like any other, whichever thread emitted them.
    const std::string journal = read_file(report["journal_path"].get<std::string>());
    EXPECT_NE(journal.find("\"value\": \"" + PAUSED + "\""), std::string::npos);
    EXPECT_NE(journal.find("\"value\": \"" + RESUMING + "\""), std::string::npos);
}

TEST_F(ControlRun, CancelDuringAPauseEndsTheRunCancelled) {
    ASSERT_TRUE(held());
    EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);

    engine.cancel();
    ASSERT_EQ(run.wait_for(PATIENCE), std::future_status::ready);
    const Json report = run.get();
    EXPECT_EQ(engine.raised.load(), 1);
    EXPECT_EQ(report["state"], "CANCELADO / INCOMPLETO");
    EXPECT_EQ(first("result"), -1);
    // The request is announced on the operator's thread after the flag is set, so the run may
    // already be ending by then: both are there, in no fixed order.
    EXPECT_NE(index_of("state", CANCEL_REQUESTED), -1);
    EXPECT_NE(index_of("warning", "Backup cancelado. Arquivos de origem foram preservados."), -1);
}

// The journal of a run, read back as lines.
class Journal : public EngineTest {
protected:
    BackupEngine engine{log.callback()};

    static std::vector<std::string> lines_of(const fs::path& path) {
        const std::string text = read_file(path);
        EXPECT_TRUE(!text.empty() && text.back() == '\n') << "the last line is not ended";
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path journal_of(const Json& report) const {
        return reports_dir() / ("operacao_" + report["job_id"].get<std::string>() + ".jsonl");
    }

    // Every line against the events the callback received: same kinds in the same order, the
    // same values after `at`, `job_id` and `event`, and nothing of `progress`.
    void expect_journal_matches_events(const Json& report) {
        const auto lines = lines_of(journal_of(report));
        std::vector<RecordedEvent> expected;
        for (const auto& event : log.events()) {
            if (event.kind != "progress") expected.push_back(event);
        }
        ASSERT_EQ(lines.size(), expected.size());
        const std::regex timestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)");
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const Json line = core::json_parse(lines[i]);
            // Compact, with ", " and ": ", non-ASCII as it is: exactly what the writer makes of it.
            EXPECT_EQ(lines[i], core::json_compact(line)) << i;
            ASSERT_TRUE(line.is_object());
            auto member = line.begin();
            ASSERT_GE(line.size(), 3u);
            EXPECT_EQ(member.key(), "at");
            EXPECT_TRUE(std::regex_match(member.value().get<std::string>(), timestamp)) << lines[i];
            ++member;
            EXPECT_EQ(member.key(), "job_id");
            EXPECT_EQ(member.value(), report["job_id"]);
            ++member;
            EXPECT_EQ(member.key(), "event");
            EXPECT_EQ(member.value(), expected[i].kind);
            Json values = Json::object();
            for (++member; member != line.end(); ++member) values[member.key()] = member.value();
            EXPECT_EQ(core::json_compact(values), core::json_compact(expected[i].values)) << expected[i].kind;
        }
    }
};

TEST_F(Journal, HoldsEveryEventOfARunButProgressEndingWithFinished) {
    card_file("DCIM/IMG_0001.JPG", "first");
    card_file("DCIM/IMG_0002.JPG", "second");
    const std::string destination = this->destination("out").string();
    BackupConfig cfg = config({destination}, "  Ensaio São João  ");

    const Json report = engine.run(cfg);
    ASSERT_EQ(report["state"], STATE_VERIFIED);
    ASSERT_FALSE(log.of("progress").empty());

    EXPECT_EQ(report["journal_path"], journal_of(report).string());
    expect_journal_matches_events(report);

    const auto lines = lines_of(journal_of(report));
    ASSERT_FALSE(lines.empty());
    const Json first_line = core::json_parse(lines.front());
    EXPECT_EQ(lines.front(), "{\"at\": \"" + first_line["at"].get<std::string>() + "\", \"job_id\": \"" +
                                 report["job_id"].get<std::string>() +
                                 "\", \"event\": \"job_created\", \"source\": \"" + source().string() +
                                 "\", \"destinations\": [\"" + destination +
                                 "\"], \"event_folder\": \"  Ensaio São João  \"}");
    const Json last_line = core::json_parse(lines.back());
    EXPECT_EQ(last_line["event"], "finished");
    EXPECT_EQ(core::json_compact(last_line["report"]), core::json_compact(report));
}

TEST_F(Journal, RunRefusedByValidationIsJournaledToItsEnd) {
    card_file("DCIM/IMG_0001.JPG", "first");
    const Json report = engine.run(config({}));

    EXPECT_EQ(log.kinds(), (std::vector<std::string>{"job_created", "warning", "job_final", "report", "report_csv",
                                                     "report_html", "finished"}));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Adicione pelo menos um destino."});
    expect_journal_matches_events(report);
}

// Root ignores permission bits, so the reports folder is made impossible by a file in its place.
TEST_F(Journal, ReportsFolderThatCannotBeCreatedMeansNoJournal) {
    card_file("DCIM/IMG_0001.JPG", "first");
    testing::write_file(reports_dir(), "not a folder");

    const Json report = engine.run(config({destination("out").string()}));

    EXPECT_EQ(report["journal_path"], "");
    const auto kinds = log.kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "job_created"), 0);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "finished");
    for (const auto& entry : testing::list_tree(tree.path())) {
        EXPECT_EQ(entry.find("operacao_"), std::string::npos) << entry;
    }
    EXPECT_EQ(read_file(reports_dir()), "not a folder");
}

TEST_F(Journal, JournalThatCannotBeWrittenNeverStopsTheRun) {
    card_file("DCIM/IMG_0001.JPG", "first");
    fs::path journal;
    log.on_event = [&](const std::string& kind, const Json&) {
        if (kind != "scan") return;
        journal = reports_dir() / ("operacao_" + *engine.current_job_id() + ".jsonl");
        fs::remove(journal);
        fs::create_directory(journal);
    };

    const Json report = engine.run(config({destination("out").string()}));

    EXPECT_EQ(report["state"], STATE_VERIFIED);
    EXPECT_TRUE(fs::is_directory(journal));
    const auto kinds = log.kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "finished");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "result"), 1);
}

// The operator may press cancel while the run is still naming itself and its journal: every
// request is either before the journal or a whole line of it under the run's id.
TEST_F(Journal, ControlsWhileTheRunStartsWriteWholeLinesOfTheRun) {
    card_file("DCIM/IMG_0001.JPG", "first");
    std::atomic<bool> finished{false};
    std::thread operator_thread([&] {
        while (!finished) engine.cancel();
    });
    const Json report = engine.run(config({destination("out").string()}));
    finished = true;
    operator_thread.join();

    EXPECT_EQ(report["state"], "CANCELADO / INCOMPLETO");
    for (const auto& line : lines_of(journal_of(report))) {
        EXPECT_EQ(core::json_parse(line)["job_id"], report["job_id"]) << line;
    }
}

TEST_F(Journal, LinesFromSeveralThreadsAreWrittenWhole) {
    card_file("DCIM/IMG_0001.JPG", "first");
    constexpr int THREADS = 4;
    constexpr int EACH = 25;
    // Far larger than any stream buffer, so a line written in pieces would show.
    const std::string filler(200000, 'x');
    log.on_event = [&](const std::string& kind, const Json&) {
        if (kind != "scan") return;
        std::vector<std::thread> writers;
        for (int t = 0; t < THREADS; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < EACH; ++i) {
                    engine.emit("warning", {{"text", std::to_string(t) + ":" + std::to_string(i) + ":" + filler}});
                }
            });
        }
        for (auto& writer : writers) writer.join();
    };

    const Json report = engine.run(config({destination("out").string()}));

    int whole = 0;
    for (const auto& line : lines_of(journal_of(report))) {
        const Json parsed = core::json_parse(line);
        if (parsed["event"] != "warning") continue;
        const std::string text = parsed["text"];
        EXPECT_EQ(text.size() - text.rfind(':') - 1, filler.size());
        ++whole;
    }
    EXPECT_EQ(whole, THREADS * EACH);
}

}  // namespace
}  // namespace veldan::engine
