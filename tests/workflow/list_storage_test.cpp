// The lists that grow with a card, stored in pieces beside the job's row: what a save writes,
// what a load and a page read, how a database written before the pieces still works, and what
// a job whose result could not be stored becomes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "manager_fixture.hpp"
#include "sample_job.hpp"
#include "support/temp_dir.hpp"
#include "workflow/db.hpp"
#include "workflow/manager.hpp"
#include "workflow/views.hpp"

namespace veldan::workflow::testing {
namespace {

using core::Json;

constexpr std::size_t MANY = 2 * PIECE_ROWS + 500;

std::string name_of(std::size_t n) { return "A001_C001/A001_C001.ação." + std::to_string(n) + ".dpx"; }

// Every row verified at "/b" but one, past the first piece, which failed there.
constexpr std::size_t FAILED_ROW = PIECE_ROWS + 7;

Json row_of(std::size_t n) {
    const Json outcome = n == FAILED_ROW ? Json{{"status", "ERRO"}, {"error", "Disco cheio"}, {"cause", "espaço"}}
                                         : Json{{"status", "OK"}, {"verified_sha256", "ab"}};
    return Json{{"relative", name_of(n)}, {"size", n}, {"destinations", Json{{"/b", outcome}}}};
}

// A job of MANY files, its request and its primary report as long as its card.
JobRecord long_job(const std::string& id = "aaaaaaaaaaaa") {
    JobRecord job = sample_job(id);
    std::vector<std::string> files;
    std::vector<SnapshotEntry> snapshot;
    Json report = Json{{"format_version", 1}, {"state", "CONCLUÍDO E VERIFICADO"},
                       {"prepared_destinations", Json::array({"/b"})}, {"files", Json::array()},
                       {"inventory", Json::array()}};
    for (std::size_t n = 0; n < MANY; ++n) {
        files.push_back(name_of(n));
        snapshot.push_back({name_of(n), n, static_cast<std::int64_t>(n) * 1000});
        report["files"].push_back(row_of(n));
        if (n % 2 == 0) report["inventory"].push_back(Json{{"relative", name_of(n)}});
    }
    job.request.files = files;
    job.request.source_snapshot = snapshot;
    job.request.total_files = MANY;
    job.master_report = report;
    return job;
}

std::vector<std::vector<std::string>> query(const WorkflowDB& db, std::string_view sql, int columns = 1) {
    return db.connection([&](Connection& connection) {
        std::vector<std::vector<std::string>> found;
        auto select = connection.prepare(sql);
        while (select.step()) {
            std::vector<std::string> row;
            for (int column = 0; column < columns; ++column) row.push_back(select.text(column));
            found.push_back(std::move(row));
        }
        return found;
    });
}

// How many pieces each stored generation of each section has.
std::vector<std::vector<std::string>> generations(const WorkflowDB& db) {
    return query(db,
                 "SELECT section, generation, COUNT(*) FROM operation_lists GROUP BY section, generation "
                 "ORDER BY section, generation",
                 3);
}

// A data directory holding `job` as a version before the pieces stored it: that version's
// schema, without the tables of pieces, and every list inside the job's row.
void write_as_earlier_version(const std::filesystem::path& data, const JobRecord& job) {
    std::filesystem::create_directories(data);
    const Json record = job;
    Connection db(data / DATABASE_NAME);
    db.execute(
        "CREATE TABLE operations (id TEXT PRIMARY KEY, created TEXT NOT NULL, updated TEXT NOT NULL, "
        "state TEXT NOT NULL, stage TEXT NOT NULL, detail TEXT NOT NULL, request_json TEXT NOT NULL, "
        "folder TEXT NOT NULL, progress_json TEXT NOT NULL, master_report TEXT NOT NULL DEFAULT '', "
        "distribution_report TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, operation_id TEXT NOT NULL, "
        "at TEXT NOT NULL, level TEXT NOT NULL, message TEXT NOT NULL, file TEXT NOT NULL DEFAULT '', "
        "destination TEXT NOT NULL DEFAULT '', payload_json TEXT NOT NULL DEFAULT '{}');"
        "CREATE INDEX ix_veldan_event_op ON events(operation_id, id);");
    auto insert = db.prepare(
        "INSERT INTO operations (id, created, updated, state, stage, detail, request_json, folder, "
        "progress_json, master_report, distribution_report) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    const std::string request = core::json_compact(record["request"]);
    const std::string progress = core::json_compact(record["progress"], true);
    const std::string master = core::json_compact(record["master_report"]);
    const std::string distribution = core::json_compact(record["distribution_report"]);
    insert.bind(1, job.id).bind(2, job.created).bind(3, job.updated).bind(4, state_name(job.state)).bind(5, job.stage);
    insert.bind(6, job.detail).bind(7, request).bind(8, job.folder).bind(9, progress).bind(10, master);
    insert.bind(11, distribution).step();
    db.commit();
}

class ListStorage : public ::testing::Test {
protected:
    veldan::testing::TempDir temp;
};

TEST_F(ListStorage, ARecordComesBackWholeWhileItsRowKeepsOnlyWhatDoesNotGrow) {
    const WorkflowDB db(temp / "data");
    JobRecord job = long_job();
    const JobRecord made = job;
    db.save(job);
    EXPECT_NE(job.master_report.pieces(), nullptr) << "the saved record reads its rows where they are stored";

    const auto columns = query(db, "SELECT request_json, master_report FROM operations", 2);
    ASSERT_EQ(columns.size(), 1U);
    EXPECT_LT(columns[0][0].size() + columns[0][1].size(), 2000U) << "the row does not grow with the card";
    EXPECT_EQ(core::json_parse(columns[0][0])["files"], Json::array());

    const auto loaded = db.load();
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0].request.files, made.request.files.vector());
    EXPECT_EQ(loaded[0].request.source_snapshot, made.request.source_snapshot.vector());
    EXPECT_EQ(loaded[0].request.directories, made.request.directories.vector());
    EXPECT_EQ(loaded[0].request.source_snapshot[PIECE_ROWS + 1].mtime_ns,
              static_cast<std::int64_t>(PIECE_ROWS + 1) * 1000);
    EXPECT_EQ(loaded[0].master_report.whole(), made.master_report.whole());
    EXPECT_EQ(loaded[0].master_report.text(), made.master_report.text());
    EXPECT_EQ(loaded[0].master_report.counts(), made.master_report.counts());
    EXPECT_EQ(_present(loaded[0]), _present(made)) << "the views come from the stored counts";
    ASSERT_EQ(loaded[0].master_report.counts().size(), 1U);
    EXPECT_EQ(loaded[0].master_report.counts()[0].failed, 1U);
    EXPECT_EQ(loaded[0].master_report.counts()[0].first_failure,
              (CopyFailure{name_of(FAILED_ROW), "Disco cheio", "espaço"}));
}

// The files are stored as the snapshot's names only where they are those names, in order.
TEST_F(ListStorage, FilesThatAreNotTheSnapshotsNamesAreStoredAsTheyAre) {
    const WorkflowDB db(temp / "data");
    JobRecord job = long_job();
    std::vector<std::string> files = job.request.files.vector();
    std::swap(files[1], files[PIECE_ROWS + 1]);
    job.request.files = files;
    db.save(job);
    EXPECT_EQ(db.load().at(0).request.files, files);
    EXPECT_EQ(query(db, "SELECT COUNT(*) FROM operation_lists WHERE list = 'files' AND section = 'request_json'")[0][0],
              "3");
}

// A page reads the pieces its rows lie in, across their edges, in both lists of a report and in
// every report of a direct copy's set.
TEST_F(ListStorage, APageOfAStoredReportHoldsItsRowsOnly) {
    const WorkflowDB db(temp / "data");
    JobRecord job = long_job();
    const Json one = job.master_report.whole();
    job.distribution_report = StoredReport::set(engine::ReportState::verified, {StoredReport(one), StoredReport(one)});
    db.save(job);
    const JobRecord loaded = db.load().at(0);

    struct Case {
        std::size_t offset;
        std::size_t limit;
    };
    for (const Case c : {Case{0, 200}, Case{PIECE_ROWS - 50, 200}, Case{MANY - 10, 200}, Case{MANY + 5, 200}}) {
        SCOPED_TRACE(c.offset);
        const Json page = report_document(loaded, RowPage{c.offset, c.limit});
        const auto expected = [&](const Json& rows) {
            Json out = Json::array();
            for (std::size_t n = c.offset; n < std::min(rows.size(), c.offset + c.limit); ++n) out.push_back(rows[n]);
            return out;
        };
        EXPECT_EQ(page["primary"]["files"], expected(one["files"]));
        EXPECT_EQ(page["primary"]["inventory"], expected(one["inventory"]));
        ASSERT_EQ(page["secondary"]["reports"].size(), 2U);
        EXPECT_EQ(page["secondary"]["reports"][1]["files"], expected(one["files"]));
        EXPECT_EQ(page["secondary"]["state"], "CONCLUÍDO E VERIFICADO");
    }
    EXPECT_EQ(loaded.distribution_report.whole(), job.distribution_report.whole());
    std::size_t read = 0;
    loaded.distribution_report.rows(1, "inventory")([&](const Json&) { ++read; });
    EXPECT_EQ(read, one["inventory"].size());
}

// Saving a change of state writes no list again, nor does a report saved again as it was (a
// final check rewrites the primary report row for row); a list that changed from its second
// piece on has its first piece copied where it lies. What nothing reads any more goes once
// the records that read it were let go.
TEST_F(ListStorage, ASaveWritesOnlyTheListsThatChanged) {
    const WorkflowDB db(temp / "data");
    JobRecord stored = long_job();
    db.save(stored);
    const auto written = generations(db);
    ASSERT_EQ(written.size(), 2U);
    EXPECT_EQ(written[0], (std::vector<std::string>{"master_report", "1", "5"}));
    EXPECT_EQ(written[1], (std::vector<std::string>{"request_json", "1", "4"}))
        << "the files are the snapshot's names, stored once";

    struct Case {
        const char* change;
        std::vector<std::vector<std::string>> generations;
    };
    const std::vector<Case> cases = {
        {"state", written},
        {"same report", written},
        {"second piece", {{"master_report", "1", "5"}, {"master_report", "3", "3"}, {"request_json", "1", "4"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        JobRecord changed = stored;
        changed.state = FINAL_CHECK;
        Json report = stored.master_report.whole();
        if (std::string_view(c.change) == "second piece") report["files"][PIECE_ROWS + 3]["size"] = 42;
        if (std::string_view(c.change) != "state") changed.master_report = report;
        db.save(changed, &stored);
        stored = std::move(changed);
        EXPECT_EQ(generations(db), c.generations);
        EXPECT_EQ(db.load().at(0).master_report.whole(), report);
    }
    // The files of the first generation go once the records that read them were let go; its
    // inventory, which the report still reads there, stays.
    JobRecord later = stored;
    later.detail = "outra";
    db.save(later, &stored);
    EXPECT_EQ(generations(db), (std::vector<std::vector<std::string>>{
                                   {"master_report", "1", "2"}, {"master_report", "3", "3"}, {"request_json", "1", "4"}}));
    const JobRecord loaded = db.load().at(0);
    EXPECT_EQ(loaded.master_report.whole()["files"][PIECE_ROWS + 3]["size"], 42);
    EXPECT_EQ(loaded.master_report.whole(), stored.master_report.whole());
}

// A save the database refuses, halfway through the pieces of a report or once they are all
// in, leaves none of them behind: on a full disk they would keep the room the job needs.
TEST_F(ListStorage, ASaveThatFailsLeavesNoPiecesBehind) {
    const char* const refusals[] = {
        "CREATE TRIGGER refuse BEFORE INSERT ON operation_lists WHEN NEW.generation > 1 AND NEW.piece = 1 "
        "BEGIN SELECT RAISE(ABORT, 'disco cheio'); END;",
        "CREATE TRIGGER refuse BEFORE INSERT ON operation_sections WHEN NEW.generation > 1 "
        "BEGIN SELECT RAISE(ABORT, 'disco cheio'); END;",
    };
    int folder = 0;
    for (const char* refusal : refusals) {
        SCOPED_TRACE(refusal);
        const WorkflowDB db(temp / std::to_string(++folder));
        JobRecord stored = long_job();
        db.save(stored);
        const auto before = generations(db);
        db.connection([&](Connection& connection) { connection.execute(refusal); });
        JobRecord changed = stored;
        Json report = stored.master_report.whole();
        report["files"][3]["size"] = 42;
        changed.master_report = report;
        EXPECT_THROW(db.save(changed, &stored), DatabaseError);
        EXPECT_EQ(generations(db), before);
        EXPECT_EQ(db.load().at(0).master_report.whole()["files"][3]["size"], 3);
    }
}

// A database an earlier version wrote, every list inside its row: it loads as it was, a retry
// of its job is stored, and only the sections that changed move to the pieces.
TEST_F(ListStorage, ADatabaseWrittenWholeInItsRowsStillLoadsAndItsJobsCanBeRetried) {
    const auto data = temp / "data";
    JobRecord old = long_job("bbbbbbbbbbbb");
    old.state = INTERRUPTED;
    old.stage = std::string(STAGE_SOURCE);
    old.request.source = (temp / "card").string();
    std::filesystem::create_directories(old.request.source);
    write_as_earlier_version(data, old);
    {
        WorkflowManager manager(data, false);
        const JobRecord& loaded = manager.test_job(old.id);
        EXPECT_EQ(loaded.request.files, old.request.files.vector());
        EXPECT_EQ(loaded.master_report.whole(), old.master_report.whole());
        EXPECT_EQ(manager.report(old.id, RowPage{PIECE_ROWS, 2})["primary"]["files"],
                  Json::array({row_of(PIECE_ROWS), row_of(PIECE_ROWS + 1)}));
        EXPECT_EQ(manager.resume_interrupted(old.id), (Json{{"ok", true}}));
        EXPECT_EQ(manager.job(old.id)["state"], QUEUED);
    }
    const WorkflowDB db(data);
    const JobRecord retried = db.load().at(0);
    EXPECT_EQ(retried.state, QUEUED);
    EXPECT_EQ(retried.request.source_snapshot, old.request.source_snapshot.vector());
    EXPECT_EQ(retried.master_report.whole(), old.master_report.whole());
    EXPECT_TRUE(generations(db).empty()) << "a retry changes no list, so none was written again";
}

class EarlierVersion : public WorkflowTest {
protected:
    // The job's record once it ran in a data directory of its own until `done`.
    JobRecord run_elsewhere(JobRecord job, JobState done) {
        WorkflowManager manager(temp / "elsewhere");
        const auto id = queue(manager, std::move(job));
        EXPECT_EQ(wait_finished(manager, id).state, done);
        manager.shutdown();
        return record_of(manager, id);
    }
};

// Jobs an earlier version left unfinished, every list inside their rows, go on to the end:
// the copy from the card, a distribution from the primary report read from its row, the final
// check of reports read from theirs.
TEST_F(EarlierVersion, ItsUnfinishedJobsAreRetriedToVerified) {
    const auto principal = folder("principal");
    const auto b = folder("b");
    const auto c = folder("c");
    struct RetryCase {
        std::string name;
        std::function<JobRecord()> left;
        std::function<Json(WorkflowManager&, const std::string&)> retry;
        // The primary report the earlier version stored goes on as it was, not made again.
        bool keeps_primary = false;
    };
    const auto resume = [](WorkflowManager& manager, const std::string& id) { return manager.resume_interrupted(id); };
    const std::vector<RetryCase> cases = {
        {"interrupted before the card was read",
         [&] {
             JobRecord job = job_for({.destinations = {b, c}, .primary = principal});
             job.state = INTERRUPTED;
             job.stage = std::string(STAGE_SOURCE);
             return job;
         },
         resume},
        {"its distribution failed",
         [&] {
             JobRecord job = run_elsewhere(job_for({.destinations = {b, c}, .primary = principal}), VERIFIED);
             job.state = DISTRIBUTION_ERROR;
             job.stage = std::string(STAGE_DISTRIBUTION);
             job.distribution_report = StoredReport();
             fs::remove_all(fs::path(b) / "Evento");
             fs::remove_all(fs::path(c) / "Evento");
             return job;
         },
         resume, true},
        {"copied, its check still to do",
         [&] { return run_elsewhere(job_for({.mode = "direct", .destinations = {b, c}, .final_check = false}), COPIED); },
         [](WorkflowManager& manager, const std::string& id) { return manager.check_now(id); }, true},
    };
    for (const auto& retry : cases) {
        SCOPED_TRACE(retry.name);
        for (const auto& root : {principal, b, c}) fs::remove_all(fs::path(root) / "Evento");
        fs::remove_all(data());
        fs::remove_all(temp / "elsewhere");
        const JobRecord left = retry.left();
        write_as_earlier_version(data(), left);
        {
            WorkflowManager manager(data());
            ASSERT_EQ(retry.retry(manager, left.id), (Json{{"ok", true}}));
            const JobRecord done = wait_finished(manager, left.id);
            EXPECT_EQ(done.state, VERIFIED) << done.detail;
            manager.shutdown();
        }
        for (const auto& root : {b, c}) EXPECT_TRUE(fs::exists(fs::path(root) / "Evento/DCIM/clip.MP4")) << root;
        const JobRecord stored = WorkflowDB(data()).load().at(0);
        EXPECT_EQ(stored.state, VERIFIED);
        EXPECT_EQ(stored.request.files, left.request.files.vector());
        if (retry.keeps_primary) {
            EXPECT_EQ(stored.master_report->value("job_id", ""), left.master_report->value("job_id", ""));
        }
        // Every folder the job copied to holds all three files, verified.
        std::set<std::string> verified;
        for (const auto* report : {&stored.master_report, &stored.distribution_report}) {
            for (const auto& counts : report->counts()) {
                EXPECT_EQ(counts.verified, 3U) << counts.root;
                verified.insert(fs::path(counts.root).parent_path().string());
            }
        }
        for (const auto& root : {b, c}) EXPECT_TRUE(verified.contains(root)) << root;
    }
}

class UnstoredResult : public WorkflowTest {};

// The checked reports of a final check cannot be stored (the database refuses every list):
// the job ends CHECK_ERROR saying so, and a new start does not check it again by itself.
TEST_F(UnstoredResult, AFinalCheckWhoseResultCannotBeStoredEndsInCheckErrorAndStaysThere) {
    const auto b = folder("b");
    const auto c = folder("c");
    std::string id;
    {
        WorkflowManager manager(data());
        id = queue(manager, job_for({.mode = "direct", .destinations = {b, c}, .final_check = false}));
        ASSERT_EQ(wait_finished(manager, id).state, COPIED);
        manager.test_db().connection([](Connection& db) {
            db.execute("CREATE TRIGGER refuse_lists BEFORE INSERT ON operation_lists "
                       "BEGIN SELECT RAISE(ABORT, 'lista recusada'); END;");
        });
        ASSERT_EQ(manager.check_now(id), (Json{{"ok", true}}));
        const JobRecord job = wait_finished(manager, id);
        EXPECT_EQ(job.state, CHECK_ERROR);
        EXPECT_TRUE(job.detail.starts_with("Falha na checagem final: UnstoredChange: Não foi possível gravar o trabalho " +
                                           id))
            << job.detail;
        EXPECT_NE(job.detail.find("lista recusada"), std::string::npos) << job.detail;
        EXPECT_NE(manager.storage_failure().find("lista recusada"), std::string::npos);
        EXPECT_EQ(job.master_report->at("state"), engine::STATE_PENDING_CHECK) << "the copies wait for a check still";
        manager.shutdown();
    }
    WorkflowManager restarted(data(), false);
    EXPECT_EQ(restarted.job(id)["state"], CHECK_ERROR);
    EXPECT_TRUE(restarted.test_distribution_queue().snapshot().empty());
}

}  // namespace
}  // namespace veldan::workflow::testing
