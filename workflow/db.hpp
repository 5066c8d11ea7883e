#pragma once
// The workflow database: every job record and every operation event of every job, and the
// engine runs each job began, in one SQLite file in the data directory, so that the queue and
// the history survive restarts, and a job finds what its earlier runs left behind.
//
// Any thread may call any operation. Records and reads go through the event writer's one
// connection, each in its own transaction; events are queued and stored by the writer's thread.
// The file runs in WAL mode: the page reads events while the workers write them, and the busy
// timeout absorbs other processes' writers.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "workflow/db_lists.hpp"
#include "workflow/event_writer.hpp"
#include "workflow/job_record.hpp"
#include "workflow/sqlite.hpp"

namespace veldan::workflow {

inline constexpr std::string_view DATABASE_NAME = "veldan_workflow.sqlite3";

// One stored event as readers get it.
struct OperationEvent {
    std::string at;
    std::string level;
    std::string message;
    std::string file;
    std::string destination;
    core::Json payload = core::Json::object();
};

void to_json(core::Json& json, const OperationEvent& event);

class WorkflowDB {
public:
    static constexpr int DEFAULT_EVENT_LIMIT = 250;
    static constexpr int MAX_EVENT_LIMIT = 5000;

    // Creates `root` with its parents and the schema in `root`/veldan_workflow.sqlite3.
    explicit WorkflowDB(std::filesystem::path root);
    ~WorkflowDB();
    WorkflowDB(const WorkflowDB&) = delete;
    WorkflowDB& operator=(const WorkflowDB&) = delete;

    // The workflow's data root, under which manifests, PDF reports and audits live too.
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& path() const { return path_; }

    // Runs `work(Connection&)` in a fresh connection and transaction, after the events queued
    // before the call are stored: committed when the work returns, rolled back when anything
    // throws (the failure goes on to the caller), closed in both cases. Returns what the work
    // returns.
    template <typename Work>
    auto connection(Work&& work) const {
        flush();
        Connection db(path_);
        if constexpr (std::is_void_v<std::invoke_result_t<Work&, Connection&>>) {
            work(db);
            db.commit();
        } else {
            auto result = work(db);
            db.commit();
            return result;
        }
    }

    // Writes the job's row, replacing the one with the same id, in the transaction that stores
    // the events queued before it; durable when it returns. The lists that grow with the card
    // go in pieces to a table of their own. With `stored`, the record as the database holds it
    // now, a request and reports that did not change are not written again: saving a change of
    // state costs the same for ten files and for a million. Afterwards `job` reads the lists
    // it wrote from the database.
    void save(JobRecord& job, const JobRecord* stored = nullptr) const;
    void save(const JobRecord& job, const JobRecord* stored = nullptr) const;
    // Every job, oldest `created` first; jobs created within the same second come in the order
    // they were first saved. Fails on a row whose JSON cannot be decoded.
    std::vector<JobRecord> load() const;
    // Appends one event stamped now, without waiting for the disk; a null payload is stored as an
    // empty object. Throws the failure of an earlier event that could not be stored.
    void event(std::string_view job_id, std::string_view level, std::string_view message, std::string_view file = {},
               std::string_view destination = {}, const core::Json& payload = nullptr) const;
    // The newest `limit` events of one job (clamped to 1..5000), oldest first; only those of
    // `level` unless it is empty or "todos". Every event appended before the call is among them.
    std::vector<OperationEvent> events(std::string_view job_id, int limit = DEFAULT_EVENT_LIMIT,
                                       std::string_view level = {}) const;
    // Records that an engine run `run_id` (the job id of its report) of the job began in `phase`;
    // durable when it returns, before the run has written anything.
    void engine_run(std::string_view job_id, std::string_view run_id, std::string_view phase) const;
    // The runs recorded for the job in `phase`, oldest first.
    std::vector<std::string> engine_runs(std::string_view job_id, std::string_view phase) const;
    // Records what an audit of the job's copies found; durable when it returns.
    void audit(std::string_view job_id, const AuditOutcome& outcome) const;
    // The latest audit of every job audited, by job id.
    std::map<std::string, AuditOutcome> latest_audits() const;
    // Stores every event appended so far.
    void flush() const;

private:
    // The sections a save writes again, with the generation of pieces each now has.
    struct NewLists {
        std::optional<WrittenLists> request;
        std::optional<WrittenLists> master;
        std::optional<WrittenLists> distribution;
    };
    // Writes the row and makes `lists` its sections', in one transaction; false when the row
    // to update is not there.
    bool save_row(const JobRecord& job, bool known, const NewLists& lists) const;
    void drop_unsaved(const std::string& job_id, const NewLists& lists) const;
    WrittenLists write_request_lists(const JobRecord& job) const;
    WrittenLists write_report_lists(const std::string& job_id, std::string_view section, const StoredReport& report,
                                    const StoredReport* before) const;
    // Removes the pieces of the sections saved again that nothing reads any more.
    void reclaim() const;

    std::filesystem::path root_;
    std::filesystem::path path_;
    std::unique_ptr<EventWriter> writer_;
    mutable std::mutex reclaim_mutex_;
    // Generations still read when their section was saved again, with the lists the new one keeps.
    struct LeftBehind {
        SectionPlace place;
        std::vector<ListSize> keep;
    };
    mutable std::vector<LeftBehind> left_behind_;
};

}  // namespace veldan::workflow
