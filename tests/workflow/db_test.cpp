/*
 * Runs the workflow's SQLite store against real files in a temporary data directory. Records are
 * saved and loaded whole, while events are queued in memory and written by a thread of the
 * database object, so many tests compare what the object answers with what a separate connection
 * finds on disk. A save, a flush or closing the database brings the queued events to disk, and a
 * save stores them ahead of its record. Several tests write to the tables directly through
 * `connection`, to imitate older or damaged databases or to mark a column and see whether a save
 * touches it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "engine/storage.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"
#include "workflow/db.hpp"
#include "workflow/sample_job.hpp"
#include "workflow/transitions.hpp"

namespace veldan::workflow {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::sample_job;
using veldan::testing::EnvVar;
using veldan::testing::TempDir;
using veldan::testing::write_file;

// A private data directory, as the application finds it.
class WorkflowDBTest : public ::testing::Test {
protected:
    TempDir tree;
    EnvVar appdata{"LOCALAPPDATA", (tree / "appdata").string()};
    // Depends on the order of the members: they are initialised as declared, so the folder exists
    // and LOCALAPPDATA points into it before `data_dir()` is asked. Moving this line up would make
    // the tests use the real data directory.
    const fs::path root = engine::data_dir();

    // The rows of one query with every column as text.
    static std::vector<std::vector<std::string>> rows(const WorkflowDB& db, std::string_view sql,
                                                      std::string_view parameter = {}, int columns = 1) {
        return db.connection([&](Connection& connection) {
            std::vector<std::vector<std::string>> found;
            auto select = connection.prepare(sql);
            // An empty parameter means the query has none, so this helper cannot bind an empty
            // string.
            if (!parameter.empty()) select.bind(1, parameter);
            while (select.step()) {
                std::vector<std::string> row;
                for (int column = 0; column < columns; ++column) row.push_back(select.text(column));
                found.push_back(std::move(row));
            }
            return found;
        });
    }
};

TEST_F(WorkflowDBTest, AFreshDataDirectoryGetsTheFileAndSchema) {
    // Neither folder exists yet; opening the database has to create both levels.
    const fs::path nested = tree / "novo" / "dados";
    const WorkflowDB db(nested);
    EXPECT_EQ(db.root(), nested);
    EXPECT_TRUE(fs::is_regular_file(nested / "veldan_workflow.sqlite3"));

    constexpr std::string_view COLUMNS = "SELECT name, type, \"notnull\", coalesce(dflt_value, ''), pk FROM pragma_table_info(?1)";
    using Table = std::vector<std::vector<std::string>>;
    EXPECT_EQ(rows(db, COLUMNS, "operations", 5), (Table{{"id", "TEXT", "0", "", "1"},
                                                         {"created", "TEXT", "1", "", "0"},
                                                         {"updated", "TEXT", "1", "", "0"},
                                                         {"state", "TEXT", "1", "", "0"},
                                                         {"stage", "TEXT", "1", "", "0"},
                                                         {"detail", "TEXT", "1", "", "0"},
                                                         {"request_json", "TEXT", "1", "", "0"},
                                                         {"folder", "TEXT", "1", "", "0"},
                                                         {"progress_json", "TEXT", "1", "", "0"},
                                                         {"master_report", "TEXT", "1", "''", "0"},
                                                         {"distribution_report", "TEXT", "1", "''", "0"}}));
    EXPECT_EQ(rows(db, COLUMNS, "events", 5), (Table{{"id", "INTEGER", "0", "", "1"},
                                                     {"operation_id", "TEXT", "1", "", "0"},
                                                     {"at", "TEXT", "1", "", "0"},
                                                     {"level", "TEXT", "1", "", "0"},
                                                     {"message", "TEXT", "1", "", "0"},
                                                     {"file", "TEXT", "1", "''", "0"},
                                                     {"destination", "TEXT", "1", "''", "0"},
                                                     {"payload_json", "TEXT", "1", "'{}'", "0"}}));
    EXPECT_EQ(rows(db, "SELECT sql FROM sqlite_master WHERE name = ?1", "ix_veldan_event_op"),
              (Table{{"CREATE INDEX ix_veldan_event_op ON events(operation_id, id)"}}));
    // With AUTOINCREMENT SQLite does not give out an id again after its row is deleted, so
    // ordering by id remains the order of insertion.
    EXPECT_NE(rows(db, "SELECT sql FROM sqlite_master WHERE name = ?1", "events")[0][0].find("AUTOINCREMENT"),
              std::string::npos);
    EXPECT_EQ(rows(db, "PRAGMA journal_mode"), (Table{{"wal"}}));
    EXPECT_TRUE(db.load().empty());
}

TEST_F(WorkflowDBTest, EngineRunsAreKeptPerJobAndPhaseAndADatabaseFromBeforeThemGainsTheirTable) {
    const auto job = sample_job();
    {
        // A database as the program made it before engine runs were recorded.
        const WorkflowDB db(root);
        // The table is dropped once the constructor has made it, so it is the second opening below
        // that must create it again without losing the job already stored.
        db.connection([](Connection& connection) { connection.execute("DROP TABLE engine_runs"); });
        db.save(job);
    }
    const WorkflowDB db(root);
    ASSERT_EQ(db.load().size(), 1U);
    EXPECT_EQ(db.load().front(), job);
    EXPECT_TRUE(db.engine_runs(job.id, "PRINCIPAL").empty());
    db.engine_run(job.id, "aaaaaaaaaaaa", "PRINCIPAL");
    db.engine_run(job.id, "bbbbbbbbbbbb", "DISTRIBUIÇÃO");
    // Another job's run in the same phase, which must not show up in this job's list.
    db.engine_run("ffffffffffff", "cccccccccccc", "PRINCIPAL");
    db.engine_run(job.id, "dddddddddddd", "PRINCIPAL");
    // A second object opened while the first is still open: it finds the runs only if `engine_run`
    // has put them in the file by the time it returns. They come back in the order they were
    // recorded.
    const WorkflowDB again(root);
    EXPECT_EQ(again.engine_runs(job.id, "PRINCIPAL"), (std::vector<std::string>{"aaaaaaaaaaaa", "dddddddddddd"}));
    EXPECT_EQ(again.engine_runs(job.id, "DISTRIBUIÇÃO"), (std::vector<std::string>{"bbbbbbbbbbbb"}));
    EXPECT_TRUE(again.engine_runs(job.id, "DIRETA").empty());
}

TEST_F(WorkflowDBTest, OpeningAnExistingDatabaseKeepsItsRows) {
    {
        // The inner scope closes the database before it is opened again, which also stores the
        // event still in the queue.
        const WorkflowDB db(root);
        db.save(sample_job());
        db.event("0123456789ab", "INFO", "Preparado para backup");
    }
    const WorkflowDB again(root);
    ASSERT_EQ(again.load().size(), 1U);
    EXPECT_EQ(again.events("0123456789ab").size(), 1U);
}

TEST_F(WorkflowDBTest, ARecordComesBackExactlyAndIsReplacedBySaving) {
    const WorkflowDB db(root);
    auto job = sample_job();
    // Set to values other than the defaults, so that the checks after loading can show they were
    // not stored.
    job.previous_state = INGESTING;
    job.recheck = true;
    db.save(job);

    auto loaded = db.load();
    ASSERT_EQ(loaded.size(), 1U);
    // The number is 9007199254740993, that is 2^53 + 1, which a double cannot hold. Had it passed
    // through one on the way to the database or back, it would have come back as 9007199254740992.
    EXPECT_EQ(loaded[0].master_report.whole().at("files")[0]["modified_ns"].get<std::int64_t>(), testing::BEYOND_DOUBLE_NS);
    EXPECT_EQ(loaded[0].request.source_snapshot[0].mtime_ns, testing::BEYOND_DOUBLE_NS);
    EXPECT_EQ(loaded[0].progress.current_file, "DCIM/ação.MP4");
    // What lives only in memory does not come back.
    EXPECT_EQ(loaded[0].previous_state, std::nullopt);
    EXPECT_FALSE(loaded[0].recheck);
    // Cleared in the expected record as well, so that the comparison of the whole record covers
    // every stored member.
    job.previous_state.reset();
    job.recheck = false;
    EXPECT_EQ(loaded[0], job);

    job.state = INGESTING;
    job.updated = "2024-05-01T12:00:05+00:00";
    // The id is the same, so the row is replaced: the list still has one record, now with the new
    // state and time.
    db.save(job);
    loaded = db.load();
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0], job);
}

TEST_F(WorkflowDBTest, ColumnsHoldCompactJsonWithProgressEscaped) {
    const WorkflowDB db(root);
    auto job = sample_job();
    job.detail.clear();
    // A null report is stored as an empty object, as the last check of this test shows, so the
    // column always holds JSON after a save.
    job.distribution_report = core::Json(nullptr);
    db.save(job);
    const auto row = rows(db, "SELECT detail, request_json, progress_json, distribution_report FROM operations", {}, 4);
    ASSERT_EQ(row.size(), 1U);
    EXPECT_EQ(row[0][0], "");
    EXPECT_NE(row[0][1].find("\"source\": \"/media/CARTÃO\", \"selected\": [\"DCIM\"]"), std::string::npos);
    EXPECT_NE(row[0][2].find("\"current_file\": \"DCIM/a\\u00e7\\u00e3o.MP4\""), std::string::npos);
    EXPECT_EQ(row[0][2].find("ação"), std::string::npos);
    EXPECT_EQ(row[0][3], "{}");
}

// A large card's request and reports run to hundreds of megabytes: a change of state stores
// them again only when they changed, and a record that was never stored is stored whole.
TEST_F(WorkflowDBTest, AChangeWritesTheRequestAndReportsOnlyWhenTheyChanged) {
    const WorkflowDB db(root);
    const auto stored = sample_job();
    // Reads the column itself and not the loaded record, so the test can tell whether a save wrote
    // to it.
    const auto report_column = [&] { return rows(db, "SELECT master_report FROM operations")[0][0]; };
    db.save(stored);
    // A mark the next light save must leave in place.
    db.connection([&](Connection& connection) {
        connection.prepare("UPDATE operations SET master_report = '{\"marca\": 1}'").step();
    });

    auto moved = stored;
    moved.state = INGESTING;
    moved.progress.bytes_done = 42;
    // The second argument is the record as last stored. Only the state and the progress differ
    // from it, so the report column is left alone and the mark survives.
    db.save(moved, &stored);
    EXPECT_EQ(report_column(), "{\"marca\": 1}");
    EXPECT_EQ(db.load()[0].state, INGESTING);
    EXPECT_EQ(db.load()[0].progress.bytes_done, 42U);

    // Only the large columns that changed are written again: the mark stays in the others.
    struct Case {
        const char* name;
        std::function<void(JobRecord&)> change;
        // Whether the case expects the master report to be written. An equal report built anew
        // counts as changed, so the outcome does not follow from comparing values.
        bool master_written;
    };
    const std::vector<Case> changes = {
        {"a new report", [](JobRecord& job) { job.master_report = Json{{"state", "novo"}}; }, true},
        {"an equal report made anew", [](JobRecord& job) { job.master_report = Json(*job.master_report); }, true},
        {"a new distribution report", [](JobRecord& job) { job.distribution_report = Json{{"files", Json::array()}}; },
         false},
        {"a changed request", [](JobRecord& job) { job.request.client = "Outro"; }, false},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        // A full save puts every column back to `moved`, the record the light save is compared
        // with, and the mark is then set afresh. Each case thus starts from the same row, whatever
        // the one before it wrote.
        db.save(moved);
        db.connection([&](Connection& connection) {
            connection.prepare("UPDATE operations SET master_report = '{\"marca\": 1}'").step();
        });
        auto changed = moved;
        c.change(changed);
        db.save(changed, &moved);
        JobRecord loaded = db.load()[0];
        if (!c.master_written) {
            EXPECT_EQ(report_column(), "{\"marca\": 1}");
            // The mark was loaded in place of the report. Putting the expected report back allows
            // the rest of the record to be compared in one step.
            loaded.master_report = changed.master_report;
        }
        EXPECT_EQ(loaded, changed);
    }

    const WorkflowDB other(root / "outro");
    // This database has never seen the job although a previous record is passed. Were the
    // unchanged columns skipped here, the new row would lack its request and reports.
    other.save(moved, &stored);
    ASSERT_EQ(other.load().size(), 1U) << "a record with no row yet is stored whole";
    EXPECT_EQ(other.load()[0], moved);
}

TEST_F(WorkflowDBTest, EmptyReportColumnsLoadAsEmptyObjects) {
    const WorkflowDB db(root);
    const Json stored = sample_job();
    db.connection([&](Connection& connection) {
        // The two report columns are left out, so they take their default, the empty text, which
        // is not valid JSON and must be handled before parsing. `?2` serves for both created and
        // updated.
        auto insert = connection.prepare(
            "INSERT INTO operations (id, created, updated, state, stage, detail, request_json, folder, progress_json) "
            "VALUES (?1, ?2, ?2, 'QUEUED', 'fila', '', ?3, '', ?4)");
        insert.bind(1, "abcdefabcdef").bind(2, "2024-05-01T12:00:00+00:00");
        insert.bind(3, core::json_compact(stored["request"])).bind(4, core::json_compact(stored["progress"]));
        insert.step();
    });
    const auto loaded = db.load();
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0].master_report, Json::object());
    EXPECT_EQ(loaded[0].distribution_report, Json::object());
}

// A report column is read where it lies, a piece at a time, whatever its size and however the
// value was written; one SQLite cannot read that way is read whole.
TEST_F(WorkflowDBTest, AReportColumnLoadsWhateverItsSizeAndKindOfValue) {
    Json large = Json{{"state", "CONCLUÍDO E VERIFICADO"}, {"files", Json::array()}};
    for (int n = 0; n < 6000; ++n) {
        large["files"].push_back(Json{{"relative_path", "DCIM/ação_" + std::to_string(n) + ".JPG"}, {"size", n}});
    }
    const std::string large_text = core::json_compact(large);
    ASSERT_GT(large_text.size(), 256U * 1024U) << "more than one piece";
    // `value` is an SQL expression placed in the statement, and `bound` is the text bound to its
    // `?2`. The same text can in this way be stored as text or as a blob.
    struct Case {
        const char* name;
        const char* value;
        std::string bound;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"large text", "?2", large_text, large},
        {"large text written as a blob", "CAST(?2 AS BLOB)", large_text, large},
        {"small text written as a blob", "CAST(?2 AS BLOB)", "{\"state\": \"x\"}", Json{{"state", "x"}}},
        {"a number", "CAST(?2 AS INTEGER)", "7", Json(7)},
    };
    int folder = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory of its own for each case, so no row of an earlier case is loaded.
        const WorkflowDB db(root / std::to_string(++folder));
        db.save(sample_job("aaaaaaaaaaaa"));
        // The whole report in its column, as an earlier version stored it.
        db.connection([&](Connection& connection) {
            const std::string sql = std::string("UPDATE operations SET master_report = ") + c.value + " WHERE id = ?1";
            connection.prepare(sql).bind(1, "aaaaaaaaaaaa").bind(2, c.bound).step();
            // A save also keeps the report in this table. Its rows for the section are removed so
            // that loading has to fall back on the column; the distribution report's rows stay,
            // which is why that report is expected unchanged.
            connection.prepare("DELETE FROM operation_sections WHERE section = 'master_report'").step();
        });
        const auto loaded = db.load();
        ASSERT_EQ(loaded.size(), 1U);
        EXPECT_EQ(loaded[0].master_report.whole(), c.expected);
        EXPECT_EQ(loaded[0].distribution_report, sample_job("aaaaaaaaaaaa").distribution_report);
    }

    const WorkflowDB damaged(root / "danificado");
    damaged.save(sample_job("aaaaaaaaaaaa"));
    damaged.connection([&](Connection& connection) {
        // Cutting the last two characters leaves the JSON unclosed. That shows only at the very
        // end of a text longer than one piece, so the pieces already read must not be taken for a
        // finished report.
        connection.prepare("UPDATE operations SET master_report = ?1").bind(1, large_text.substr(0, large_text.size() - 2)).step();
        connection.prepare("DELETE FROM operation_sections").step();
    });
    EXPECT_THROW(damaged.load(), Json::exception);
}

TEST_F(WorkflowDBTest, ARowThatDoesNotDecodeFailsTheWholeLoad) {
    // Three kinds of damage: JSON that breaks off, JSON with something after its end, and an
    // object that parses but lacks the members a progress needs.
    const std::string_view damages[] = {
        "UPDATE operations SET request_json = '{\"source\": ' WHERE id = ?1",
        "UPDATE operations SET master_report = 'null}' WHERE id = ?1",
        "UPDATE operations SET progress_json = '{}' WHERE id = ?1",
    };
    int folder = 0;
    for (const auto damage : damages) {
        SCOPED_TRACE(damage);
        const WorkflowDB db(root / std::to_string(++folder));
        db.save(sample_job("aaaaaaaaaaaa"));
        db.save(sample_job("bbbbbbbbbbbb"));
        db.connection([&](Connection& connection) { connection.prepare(damage).bind(1, "bbbbbbbbbbbb").step(); });
        // The first job is intact, yet it is not returned alone: a caller must learn that a row
        // could not be read and not receive a shorter list as if it were complete.
        EXPECT_THROW(db.load(), Json::exception);
    }
}

TEST_F(WorkflowDBTest, ADamagedFileIsReportedNotReplaced) {
    const std::string garbage(8192, 'x');
    write_file(root / "veldan_workflow.sqlite3", garbage);
    // The braces matter. With parentheses, `WorkflowDB(root)` as a statement would declare a
    // variable named root instead of opening the directory.
    EXPECT_THROW(WorkflowDB{root}, DatabaseError);
    // The bytes must be the same afterwards: a file that is not a database may still be of use to
    // someone, so opening it must not write a fresh one over it.
    EXPECT_EQ(veldan::testing::read_file(root / "veldan_workflow.sqlite3"), garbage);
}

TEST_F(WorkflowDBTest, WorkThatFailsIsRolledBack) {
    const WorkflowDB db(root);
    // The insert itself succeeds and the exception comes after it, so the empty list below shows
    // that the work ran in a transaction that was undone. The caller gets the original exception
    // type, not a DatabaseError.
    EXPECT_THROW(db.connection([](Connection& connection) {
        connection.execute("INSERT INTO events (operation_id, at, level, message) VALUES ('j', 'x', 'INFO', 'm')");
        throw std::runtime_error("falhou");
    }),
                 std::runtime_error);
    EXPECT_TRUE(db.events("j").empty());
    // A constraint broken by the database itself travels as a DatabaseError.
    EXPECT_THROW(db.connection([](Connection& connection) {
        connection.execute("INSERT INTO events (operation_id, at, level, message) VALUES ('j', 'x', 'INFO', NULL)");
    }),
                 DatabaseError);
}

TEST_F(WorkflowDBTest, JobsLoadOldestFirstAndInFirstSaveOrderWithinASecond) {
    const WorkflowDB db(root);
    // Saved newest first. The two jobs of 12:00:01 are saved b before a, so neither the order of
    // saving alone nor the order of ids gives the expected list.
    db.save(sample_job("cccccccccccc", "2024-05-01T12:00:09+00:00"));
    db.save(sample_job("bbbbbbbbbbbb", "2024-05-01T12:00:01+00:00"));
    db.save(sample_job("aaaaaaaaaaaa", "2024-05-01T12:00:01+00:00"));
    // Saving again (every state change does) keeps the job's place.
    auto first = sample_job("bbbbbbbbbbbb", "2024-05-01T12:00:01+00:00");
    first.state = INGESTING;
    // A save that deleted the row and inserted it again would give it a new place after
    // "aaaaaaaaaaaa"; updating it in place keeps b first.
    db.save(first);

    std::vector<std::string> ids;
    for (const auto& job : db.load()) ids.push_back(job.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"bbbbbbbbbbbb", "aaaaaaaaaaaa", "cccccccccccc"}));
}

TEST_F(WorkflowDBTest, EventsKeepTheirMembersAndPayloads) {
    const WorkflowDB db(root);
    db.event("job", "HASH", "copiado / SHA-256 conferido", "DCIM/ação.MP4", "/srv/backup",
             Json{{"sha256", std::string(64, 'a')}, {"modified_ns", testing::BEYOND_DOUBLE_NS}});
    db.event("job", "INFO", "Preparado para backup");
    db.event("other", "INFO", "outro trabalho");

    const auto events = db.events("job");
    ASSERT_EQ(events.size(), 2U);
    // Checks the form and not the value: UTC with whole seconds and an explicit +00:00. Events
    // within one second have equal times, so the time alone cannot order them.
    EXPECT_TRUE(std::regex_match(events[0].at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"))) << events[0].at;
    EXPECT_EQ(events[0].level, "HASH");
    EXPECT_EQ(events[0].message, "copiado / SHA-256 conferido");
    EXPECT_EQ(events[0].file, "DCIM/ação.MP4");
    EXPECT_EQ(events[0].destination, "/srv/backup");
    EXPECT_EQ(events[0].payload["modified_ns"].get<std::int64_t>(), testing::BEYOND_DOUBLE_NS);
    EXPECT_EQ(events[1].file, "");
    EXPECT_EQ(events[1].payload, Json::object());
    // The text form is fixed to the character, including the order of the members and the empty
    // ones, which are written out and not left off.
    EXPECT_EQ(core::json_compact(Json(events[1])),
              "{\"at\": \"" + events[1].at +
                  "\", \"level\": \"INFO\", \"message\": \"Preparado para backup\", \"file\": \"\", \"destination\": "
                  "\"\", \"payload\": {}}");

    // The raw column, including the event of the other job, hence three rows. The large number is
    // stored with all its digits, and an event without a payload gets an empty object.
    EXPECT_EQ(rows(db, "SELECT payload_json FROM events ORDER BY id", {}, 1),
              (std::vector<std::vector<std::string>>{
                  {"{\"sha256\": \"" + std::string(64, 'a') + "\", \"modified_ns\": 9007199254740993}"}, {"{}"}, {"{}"}}));
}

// 300 events of one job, every third one HASH; each message is its number.
class EventWindowTest : public WorkflowDBTest {
protected:
    // Initialised after the base class, so `root` is already set when the database opens.
    WorkflowDB db{root};

    void SetUp() override {
        for (int n = 1; n <= 300; ++n) db.event("job", n % 3 == 0 ? "HASH" : "INFO", std::to_string(n));
    }

    // Turns the messages back into numbers, so a window of events can be compared with a plain
    // range.
    std::vector<int> numbers(int limit, std::string_view level) const {
        std::vector<int> found;
        for (const auto& event : db.events("job", limit, level)) found.push_back(std::stoi(event.message));
        return found;
    }
};

// Both ends are included when the step reaches them: range(288, 300, 3) gives 288, 291, 294, 297
// and 300.
std::vector<int> range(int first, int last, int step = 1) {
    std::vector<int> out;
    for (int n = first; n <= last; n += step) out.push_back(n);
    return out;
}

TEST_F(EventWindowTest, NewestUpToTheLimitOldestFirst) {
    struct Case {
        int limit;
        std::string_view level;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {200, "", range(101, 300)},
        {200, "todos", range(101, 300)},
        {250, "", range(51, 300)},
        {0, "", {300}},
        {-7, "", {300}},
        {5, "HASH", range(288, 300, 3)},
        {1000, "HASH", range(3, 300, 3)},
        {10, "ERRO", {}},
        {10, "hash", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", level '" + std::string(c.level) + "'");
        EXPECT_EQ(numbers(c.limit, c.level), c.expected);
    }
    // The limit used when the caller gives none.
    EXPECT_EQ(db.events("job").size(), 250U);
    EXPECT_TRUE(db.events("unknown").empty());
}

TEST_F(WorkflowDBTest, NoMoreThan5000EventsAtOnce) {
    const WorkflowDB db(root);
    db.connection([](Connection& connection) {
        // One recursive statement makes all 5001 rows, which is far quicker than as many calls.
        // Each message is its number, so the row that falls out can be recognised.
        connection.execute(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5001) "
            "INSERT INTO events (operation_id, at, level, message) SELECT 'job', 'x', 'INFO', x FROM n");
    });
    const auto events = db.events("job", 6000);
    ASSERT_EQ(events.size(), 5000U);
    // The limit of 6000 is cut to 5000, and the one event left out is the oldest, "1".
    EXPECT_EQ(events.front().message, "2");
    EXPECT_EQ(events.back().message, "5001");
}

// Each row that sets a state, applied the way the workflow applies it, survives the database
// with its texts; the standard ones leave their detail as an INFO event, rows 4 and 26 their
// HASH event.
TEST_F(WorkflowDBTest, EveryTransitionTargetSurvivesTheDatabase) {
    const WorkflowDB db(root);
    auto job = sample_job();
    db.save(job);
    std::vector<std::string> expected_messages;
    for (const auto& row : TRANSITIONS) {
        SCOPED_TRACE("row " + std::to_string(row.row));
        const JobState previous = job.state;
        // A row that names no target state gets INGESTING here, simply so that there is a state to
        // store.
        job.state = row.to.value_or(INGESTING);
        // An empty stage or detail in the table means the job keeps the one it had, so the values
        // carry over from row to row and the rows must be applied in order.
        if (!row.stage.empty()) job.stage = std::string(row.stage);
        if (!row.detail.empty()) {
            // Values for the placeholders in the table's texts. The same three are offered to
            // every row, and a text uses those it names.
            job.detail = fill(row.detail, {{"kind", "BackupInputError"}, {"message", "O cartão foi removido."},
                                           {"failed", "2"}});
        }
        if (row.row == 27) job.previous_state = previous;
        const std::string hash = fill(row.hash_event, {{"checked", "4"}});
        // Row 26 records its HASH event before the save and the standard event, row 4 after them.
        // The expected list is filled at the same points, so the final comparison also fixes this
        // order.
        if (row.row == 26) {
            db.event(job.id, LEVEL_HASH, hash);
            expected_messages.push_back(hash);
        }
        db.save(job);
        if (row.standard) {
            db.event(job.id, LEVEL_INFO, job.detail);
            expected_messages.push_back(job.detail);
        }
        if (row.row == 4) {
            db.event(job.id, LEVEL_HASH, hash);
            expected_messages.push_back(hash);
        }
        const auto loaded = db.load();
        ASSERT_EQ(loaded.size(), 1U);
        EXPECT_EQ(loaded[0].state, job.state);
        EXPECT_EQ(loaded[0].stage, job.stage);
        EXPECT_EQ(loaded[0].detail, job.detail);
    }
    std::vector<std::string> messages;
    // Asks for 5000 explicitly, so that the default limit cannot shorten the list as the table
    // grows.
    for (const auto& event : db.events(job.id, 5000)) messages.push_back(event.message);
    EXPECT_EQ(messages, expected_messages);
    EXPECT_EQ(db.events(job.id, 5000, LEVEL_HASH).size(), 2U);
    // A check on a literal text: the comparison above uses `fill` on both sides and would not
    // notice if a placeholder had been left in place.
    EXPECT_EQ(messages.at(13), "Falha de operação: BackupInputError: O cartão foi removido.");
}

// Workers store events and records while the page reads events, each through its own
// connection; nothing is lost, nothing fails, and each writer's events stay in its order.
TEST_F(WorkflowDBTest, SeveralThreadsShareTheDatabase) {
    const WorkflowDB db(root);
    constexpr int WRITERS = 4;
    constexpr int EACH = 150;
    // One slot for each writer and the last for the reader. No two threads touch the same element,
    // so no lock is needed, and the strings are read only after the joins. The exceptions are
    // caught because one leaving a thread's function would end the whole process.
    std::vector<std::string> failures(WRITERS + 1);
    std::vector<std::thread> threads;
    for (int writer = 0; writer < WRITERS; ++writer) {
        threads.emplace_back([&, writer] {
            try {
                auto job = sample_job("job" + std::to_string(writer));
                for (int n = 0; n < EACH; ++n) {
                    db.event(job.id, LEVEL_INFO, std::to_string(n));
                    // Saves at 0, 10, 20 and so on up to 140, fifteen for each writer, so that
                    // record saves fall among the queued events of all threads.
                    if (n % 10 == 0) {
                        job.progress.bytes_done = static_cast<std::uint64_t>(n);
                        db.save(job);
                    }
                }
            } catch (const std::exception& error) {
                failures[static_cast<std::size_t>(writer)] = error.what();
            }
        });
    }
    threads.emplace_back([&] {
        try {
            for (int n = 0; n < 100; ++n) {
                (void)db.events("job0", 200);
                (void)db.load();
            }
        } catch (const std::exception& error) {
            failures[WRITERS] = error.what();
        }
    });
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");

    // Many saves of the same id still leave one row for each writer.
    EXPECT_EQ(db.load().size(), static_cast<std::size_t>(WRITERS));
    for (int writer = 0; writer < WRITERS; ++writer) {
        std::vector<std::string> messages;
        for (const auto& event : db.events("job" + std::to_string(writer), 5000)) messages.push_back(event.message);
        ASSERT_EQ(messages.size(), static_cast<std::size_t>(EACH));
        // Checks each writer's own order; how the events of different writers interleave is not
        // fixed.
        for (int n = 0; n < EACH; ++n) EXPECT_EQ(messages[static_cast<std::size_t>(n)], std::to_string(n));
    }
}


// A connection of its own on the file, as another process (or the next start) reads it, with
// nothing of this object's queue flushed first.
std::vector<std::string> stored_messages(const fs::path& file, std::string_view job_id) {
    // Asking the WorkflowDB object would not do here: its reads include events that are still
    // queued, which would hide that they are not on disk.
    Connection reader(file);
    std::vector<std::string> messages;
    auto select = reader.prepare("SELECT message FROM events WHERE operation_id = ?1 ORDER BY id");
    select.bind(1, job_id);
    while (select.step()) messages.push_back(select.text(0));
    return messages;
}

// The messages "0" to count - 1, as the writers produce them; a count of zero gives an empty list.
std::vector<std::string> numbered(int count) {
    std::vector<std::string> out;
    for (int n = 0; n < count; ++n) out.push_back(std::to_string(n));
    return out;
}

// Events go to disk from the writer's own thread; closing the database stores what is still
// queued, each thread's events in the order it appended them.
TEST_F(WorkflowDBTest, EventsQueuedFromSeveralThreadsAreStoredInOrderWhenTheDatabaseCloses) {
    constexpr int THREADS = 3;
    constexpr int EACH = 700;
    {
        // The scope ends after the threads are joined, so nobody appends while the database
        // closes. There is no save or flush, which leaves storing the remainder to the destructor.
        const WorkflowDB db(root);
        std::vector<std::thread> threads;
        for (int writer = 0; writer < THREADS; ++writer) {
            threads.emplace_back([&db, writer] {
                for (int n = 0; n < EACH; ++n) db.event("job" + std::to_string(writer), LEVEL_HASH, std::to_string(n));
            });
        }
        for (auto& thread : threads) thread.join();
    }
    for (int writer = 0; writer < THREADS; ++writer) {
        EXPECT_EQ(stored_messages(root / DATABASE_NAME, "job" + std::to_string(writer)), numbered(EACH)) << writer;
    }
}

// Whatever still reads the lists of a job, closing the database moves the whole log into it: the
// next start has nothing to read back first.
TEST_F(WorkflowDBTest, ClosingTheDatabaseEmptiesItsLog) {
    auto job = sample_job();
    {
        const WorkflowDB db(root);
        db.save(job);
        for (int n = 0; n < 500; ++n) db.event(job.id, LEVEL_INFO, std::to_string(n));
        // Reads the job's file list after the save and while the database is open, so that such a
        // reader exists before the closing. The job is declared outside the scope and outlives the
        // database.
        EXPECT_EQ(job.request.files.vector(), sample_job().request.files.vector());
    }
    const fs::path log = root / (std::string(DATABASE_NAME) + "-wal");
    // SQLite normally removes the -wal file when the last connection closes; an empty one is
    // accepted too. Existence is tested first because `file_size` throws for a missing file.
    EXPECT_TRUE(!fs::exists(log) || fs::file_size(log) == 0) << fs::file_size(log);
}

// A saved record is on disk when save returns, and so is every event appended before it: a
// reader never sees a state ahead of the events that led to it.
TEST_F(WorkflowDBTest, ASavedRecordIsOnDiskTogetherWithTheEventsBeforeIt) {
    const WorkflowDB db(root);
    auto job = sample_job();
    int appended = 0;
    for (int round = 0; round < 40; ++round) {
        // From none to six events before a save: round 0 has none, round 6 has six, round 7 none
        // again. Saves with an empty queue are covered along with the others, and the numbers run
        // on across rounds.
        for (int n = 0; n < round % 7; ++n) db.event(job.id, LEVEL_HASH, std::to_string(appended++));
        job.detail = "rodada " + std::to_string(round);
        db.save(job);

        // A new connection each round, so it sees what has been committed by now and not an older
        // snapshot.
        Connection reader(root / DATABASE_NAME);
        auto select = reader.prepare("SELECT detail FROM operations WHERE id = ?1");
        select.bind(1, job.id);
        ASSERT_TRUE(select.step());
        ASSERT_EQ(select.text(0), job.detail);
        ASSERT_EQ(stored_messages(root / DATABASE_NAME, job.id), numbered(appended)) << "round " << round;
    }
}

// The page reads while an engine appends: every event appended before the read is in it, in
// order, and nothing after a gap.
TEST_F(WorkflowDBTest, AReadSeesEveryEventAppendedBeforeIt) {
    const WorkflowDB db(root);
    constexpr int TOTAL = 3000;
    constexpr int CHUNK = 100;
    // `appended` is raised after `event` has returned, so it counts finished appends. `reads` lets
    // the appending thread wait: after event 100 it needs one finished read, after event 200 two,
    // and so on.
    std::atomic<int> appended{0};
    std::atomic<int> reads{0};
    std::thread engine([&] {
        for (int n = 1; n <= TOTAL; ++n) {
            db.event("job", LEVEL_HASH, std::to_string(n - 1));
            appended.store(n);
            // Every chunk waits for one more read, so that reads fall among the appends.
            if (n % CHUNK == 0 && n < TOTAL) {
                while (reads.load() < n / CHUNK) std::this_thread::yield();
            }
        }
    });
    // `before` is taken ahead of the read, which makes it a lower bound for what the read must
    // contain. The loop ends once it equals TOTAL.
    for (int before = 0; before < TOTAL; before = appended.load()) {
        std::vector<std::string> messages;
        for (const auto& event : db.events("job", WorkflowDB::MAX_EVENT_LIMIT)) messages.push_back(event.message);
        // More than `before` is allowed, since the engine may append during the read. The next
        // check then requires that whatever came back is an unbroken run from "0".
        EXPECT_GE(messages.size(), static_cast<std::size_t>(before));
        EXPECT_EQ(messages, numbered(static_cast<int>(messages.size())));
        // A failed read lets the appending thread run to its end instead of waiting for more.
        reads.store(HasFailure() ? TOTAL : reads.load() + 1);
        // The store above has already released the appending thread, so the join below does not
        // hang after a failure.
        if (HasFailure()) break;
    }
    engine.join();
    EXPECT_EQ(db.events("job", WorkflowDB::MAX_EVENT_LIMIT).size(), static_cast<std::size_t>(TOTAL));
}

// The database refuses one event (a trigger plays a full disk): nothing after it is stored
// ahead of it, the failure reaches the callers, and once the database takes it again every
// event is stored in order.
TEST_F(WorkflowDBTest, AnEventTheDatabaseRefusesStaysQueuedAndItsFailureIsReported) {
    const WorkflowDB db(root);
    db.connection([](Connection& connection) {
        // Refuses a single message by its text. The abort makes the insert fail as an ordinary
        // database error would, and the test can end it at will by dropping the trigger.
        connection.execute(
            "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.message = 'recusado' "
            "BEGIN SELECT RAISE(ABORT, 'evento recusado'); END");
    });
    auto job = sample_job();
    db.event(job.id, LEVEL_INFO, "antes");
    db.event(job.id, LEVEL_INFO, "recusado");
    db.event(job.id, LEVEL_INFO, "depois");
    EXPECT_THROW(db.flush(), DatabaseError);
    // The record itself is sound, but its events must be stored first, so their failure stops the
    // save too.
    EXPECT_THROW(db.save(job), DatabaseError);
    // Even "antes", which came ahead of the refused event, is not stored: the queued events are
    // written together and undone together.
    EXPECT_TRUE(stored_messages(root / DATABASE_NAME, job.id).empty());
    {
        Connection reader(root / DATABASE_NAME);
        EXPECT_FALSE(reader.prepare("SELECT id FROM operations").step()) << "the record waits for its events";
    }

    // The writer's thread meets the same refusal; the next event appended reports it.
    std::vector<std::string> expected = {"antes", "recusado", "depois"};
    bool reported = false;
    // The writer's thread meets the refusal in its own time, so the test keeps appending until an
    // append reports it, with a limit that turns a missing report into a failure and not an
    // endless loop.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reported && std::chrono::steady_clock::now() < limit) {
        // Added before the call because the event is kept even when its append throws: the
        // exception tells of an earlier failure and does not reject this event. The numbers start
        // at "mais 3", after the three messages already expected.
        expected.push_back("mais " + std::to_string(expected.size()));
        try {
            db.event(job.id, LEVEL_INFO, expected.back());
        } catch (const DatabaseError& error) {
            reported = true;
            EXPECT_NE(std::string(error.what()).find("evento recusado"), std::string::npos) << error.what();
        }
        std::this_thread::yield();
    }
    EXPECT_TRUE(reported);

    {
        // A separate connection leaves the queue of `db` alone. It must commit by itself, whereas
        // work passed to `db.connection` is committed for it.
        Connection repair(root / DATABASE_NAME);
        repair.execute("DROP TRIGGER refuse");
        repair.commit();
    }
    // This save succeeds: it stores the whole queue first, with "recusado" in its old place, and
    // then the record.
    db.save(job);
    EXPECT_EQ(stored_messages(root / DATABASE_NAME, job.id), expected);
    EXPECT_EQ(db.load().size(), 1U);
}

}  // namespace
}  // namespace veldan::workflow
