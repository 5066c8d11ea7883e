#pragma once
// WorkflowManager: the one object that owns the jobs. It loads them from the workflow
// database, repairs what a previous run left behind, and runs two workers: the card worker
// reads one card at a time, always first; the distribution worker fans verified primary
// folders out and runs final checks. Page calls queue, follow and control jobs through it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "engine/config.hpp"
#include "engine/engine.hpp"
#include "workflow/db.hpp"
#include "workflow/gate.hpp"
#include "workflow/id_queue.hpp"
#include "workflow/job_record.hpp"
#include "workflow/transitions.hpp"
#include "workflow/views.hpp"

namespace veldan::reports {
struct JobPlan;
}

namespace veldan::workflow {

struct EjectionSystem;

// An id the manager does not hold; the message is the id between single quotes.
class UnknownJob : public std::out_of_range {
public:
    explicit UnknownJob(const std::string& id) : std::out_of_range("'" + id + "'") {}
};

// A change of a job the database could not store: the job keeps its last stored state, in
// memory too. The message says what was lost and what to do, with the database's own reason.
class UnstoredChange : public std::runtime_error {
public:
    UnstoredChange(const std::string& job_id, const std::string& reason);
};

class WorkflowManager {
public:
    // A change of a job's record, applied to a copy that is then stored.
    using RecordEdit = std::function<void(JobRecord&)>;

    // Opens the database in `data_root`, loads and repairs every job, and starts the workers
    // unless `start_workers` is false (tests that look at the queues start them later).
    explicit WorkflowManager(std::filesystem::path data_root, bool start_workers = true);
    WorkflowManager();
    // Shuts down when the owner did not. A worker that outlived shutdown's time limit still uses
    // this object: the destructor waits for it (it was cancelled and stops at its next block),
    // then leaves the records as a completed shutdown would.
    virtual ~WorkflowManager();
    WorkflowManager(const WorkflowManager&) = delete;
    WorkflowManager& operator=(const WorkflowManager&) = delete;

    void start();
    bool busy() const;
    // Stops the workers; fails with the still-writing message when one does not stop within
    // `worker_stop_wait`, and may then be called again.
    void shutdown();
    std::size_t job_count() const;
    // How long shutdown waits for each worker.
    std::chrono::milliseconds worker_stop_wait{std::chrono::seconds(30)};

    // The message of the last database failure that left a job's state unsaved (the job keeps
    // its last stored state, in memory too; an UnstoredChange's message); empty while every
    // change was stored.
    std::string storage_failure() const;

    // Queueing (policy "ask", "sequence" or "merge"): the queued form or the needs-choice form.
    core::Json enqueue(const core::Json& raw, std::string_view policy = "ask");

    // Operator controls: {ok: true} or {error: text}.
    core::Json pause(const std::string& id);
    core::Json resume(const std::string& id);
    core::Json cancel(const std::string& id);
    core::Json resume_interrupted(const std::string& id);
    core::Json check_now(const std::string& id);

    // Ejects the job's card once it is safe to, and watches the drive go: the result of the
    // request with `completed` and the operator's `message`. Every refusal is an EjectError.
    // The job's state never changes.
    core::Json eject_card(const std::string& id);
    core::Json eject_card(const std::string& id, EjectionSystem& system);

    // Earlier VERIFIED and COPIED jobs whose files are on `source` now, newest first (at most
    // five), and how many files of the source none of them covers. Only reads; never fails on a
    // bad source.
    core::Json known_backups(const std::string& source);

    // Views, newest job first.
    std::vector<core::Json> list_jobs() const;
    core::Json job(const std::string& id) const;
    core::Json report(const std::string& id, const RowPage& page = {}) const;
    std::vector<std::string> manifests(const std::string& id);
    // Keeps what an audit of the job's copies found: the job's verdict tells it until the next
    // audit, also after a restart. An event says it: an error when a copy differed or was gone.
    void record_audit(const std::string& id, const AuditOutcome& outcome);

    // The client PDF reports: the local copy and one in every prepared backup folder. `final`
    // holds view fields (state, stage, detail) that the report shows instead of the current
    // ones, and `with` a change of the record, not stored yet, that it already shows. Never
    // fails: problems become "AVISO" events.
    std::vector<std::string> write_pdf_reports(const std::string& id, const core::Json& final = core::Json::object(),
                                               const RecordEdit& with = {});
    // The paths of the client PDF reports this manager wrote last for the job, the local copy
    // first; none before it wrote any.
    std::vector<std::string> pdf_reports(const std::string& id) const;
    // What the job set out to copy and where, for a client PDF of a job that may not have done it.
    reports::JobPlan pdf_plan(const std::string& id) const;
    // The job's client PDF as the bytes of its file, laid out from the job's stored reports
    // with their rows read a piece at a time, never held. `version` is the footer's label.
    std::string pdf_bytes(const std::string& id, const std::string& version) const;

    // Told of every state change ({kind: "state", state, stage, detail}) and of every file an
    // engine starts ({kind: "file", phase, path, index, total}), for live displays. Called on
    // the thread that made the change, outside the manager lock; it must return quickly.
    using Observer = std::function<void(const std::string& job_id, const core::Json& event)>;
    void observe(Observer observer);

    // What the window and the command line read beside the views: the data directory, a job's
    // stored events, the database's own integrity check ("ok" when sound), whether both workers
    // run, and the source of every job the manager holds.
    const std::filesystem::path& data_root() const { return db.root(); }
    std::vector<OperationEvent> events(const std::string& id, int limit, std::string_view level = {}) const {
        return db.events(id, limit, level);
    }
    std::string check_database() const;
    bool workers_running() const;
    std::vector<std::string> job_sources() const;

    // Test hooks: the manager's own state, for tests that place jobs, look into the queues or
    // drive a pipeline step by step. Nothing else calls them.
    WorkflowDB& test_db() { return db; }
    std::size_t test_worker_count() const { return _workers.size(); }
    std::recursive_mutex& test_lock() const { return lock; }
    std::vector<std::unique_ptr<JobRecord>>& test_jobs() { return jobs; }
    IdQueue& test_card_queue() { return card_queue; }
    IdQueue& test_distribution_queue() { return distribution_queue; }
    std::map<std::string, std::vector<engine::BackupEngine*>>& test_active() { return active; }
    JobRecord& test_job(const std::string& id) { return _job(id); }
    engine::EventCallback test_callback(const std::string& job_id, std::string phase) {
        return _callback(job_id, std::move(phase));
    }
    StoredReport test_run_engine(const std::string& job_id, engine::BackupConfig cfg, const std::string& phase) {
        return _run_engine(job_id, std::move(cfg), phase);
    }
    void test_apply(const std::string& id, Row row, std::string_view detail = {}) {
        _apply(id, row, detail.empty() ? transition(row).detail : detail);
    }
    void test_distribute(const std::string& id) { _distribute(id); }
    void test_final_check(const std::string& id) { _final_check(id); }
    static std::vector<std::pair<std::string, std::optional<std::size_t>>> test_reports_to_check(const JobRecord& job) {
        return _reports_to_check(job);
    }

protected:
    // The steps a test may wrap to act at a precise moment.
    virtual void _assert_same_source(const JobRecord& job);
    virtual void _distribute(const std::string& id);
    // From the queue (PENDING_CHECK), or at once after a distribution that asks for it.
    virtual void _final_check(const std::string& id);

private:
    WorkflowDB db;
    PriorityGate gate;
    mutable std::recursive_mutex lock;
    IdQueue card_queue;
    IdQueue distribution_queue;
    // Engines running now, per job; an emptied list stays.
    std::map<std::string, std::vector<engine::BackupEngine*>> active;
    // Every job in insertion order: loaded ones in load order, then the queued ones.
    std::vector<std::unique_ptr<JobRecord>> jobs;
    // The job the card worker holds, under the lock. It keeps the manager busy while it passes
    // through MASTER_VERIFIED on to its next state, which a job stored there earlier does not.
    std::optional<std::string> card_job_;
    std::vector<std::thread> _workers;

    // Engine hosting.
    engine::EventCallback _callback(const std::string& job_id, std::string phase);
    void _register(const std::string& job_id, engine::BackupEngine* engine);
    void _unregister(const std::string& job_id, engine::BackupEngine* engine);
    // Keeps an engine among its job's running engines for as long as it lives, however the
    // engine's work ends.
    class Registration {
    public:
        Registration(WorkflowManager& manager, const std::string& job_id, engine::BackupEngine* engine)
            : manager_(manager), job_id_(job_id), engine_(engine) {
            manager_._register(job_id_, engine_);
        }
        ~Registration() { manager_._unregister(job_id_, engine_); }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        WorkflowManager& manager_;
        const std::string& job_id_;
        engine::BackupEngine* engine_;
    };
    // Runs the engine for the job, `cfg` taking over what the job's earlier runs of `phase` left
    // in its backup folders; the run's id is recorded as the run begins.
    StoredReport _run_engine(const std::string& job_id, engine::BackupConfig cfg, const std::string& phase,
                             bool secondary = false);
    // Applies the table's row to the job as the standard step does: the PDF reports first when
    // the row writes them, then state, stage and detail (the row's own, or the job's where the
    // row leaves them) with `with` in the same save, the event and the announcement, and last
    // the id on the row's queue. `with` changes the record in the same save as the state: a large
    // report and the state it leads to are written together, since every save of the record
    // writes all of it again. `detail` is the row's detail with its values filled in.
    void _apply(const std::string& id, Row row, const RecordEdit& with = {});
    void _apply(const std::string& id, Row row, std::string_view detail, const RecordEdit& with = {});
    // A row that starts work (or ends it for a reason of its own), applied only while the job is
    // still in one of the row's states and the manager is not stopping, all under the manager
    // lock, so that a cancel or a shutdown that came first is never undone. These rows write no
    // PDF. False when not applied.
    bool _apply_from(const std::string& id, Row row, std::string_view detail = {});
    // Applies `edit` to a copy of the record and stores it; the record in memory takes the
    // copy only once it is stored, so memory and database never disagree.
    void _update(const std::string& id, const RecordEdit& edit);

    // Card phase.
    void _card_pipeline(const std::string& id);
    static std::filesystem::path _master_root(const engine::BackupConfig& cfg, const std::string& folder);

    // Work without the card.
    // (section, index): the section itself when the index is empty.
    static std::vector<std::pair<std::string, std::optional<std::size_t>>> _reports_to_check(const JobRecord& job);

    // The record of `id`; UnknownJob when there is none. Call under `lock`.
    JobRecord& _job(const std::string& id);
    const JobRecord& _job(const std::string& id) const;

    // The record as a client PDF shows it: a copy, `with` applied. The copy shares the record's
    // lists and reports, so taking it under the lock costs nothing; they are read afterwards.
    JobRecord shown_record(const std::string& id, const RecordEdit& with) const;
    // The runs of `phase` the job made before, oldest first: those on record, and those whose
    // reports the job keeps.
    std::vector<std::string> earlier_runs(const std::string& job_id, const std::string& phase);
    void card_worker();
    void distribution_worker();
    void repair_after_restart();
    void repair_after_close(const std::vector<std::string>& ids);

    void notify(const std::string& job_id, const core::Json& event);
    // Stores `edit` applied to a copy of the record, then takes the copy; the caller holds
    // the lock.
    void store(JobRecord& job, const RecordEdit& edit);
    // Stores the job's new state, stage and detail, with `with` when given; the caller holds the
    // lock.
    void store_change(JobRecord& job, JobState state, std::string_view stage, std::string_view detail,
                      const RecordEdit& with = {});
    void announce_change(const std::string& id, JobState state, std::string_view stage,
                         std::string_view detail);
    // A change stored under the lock, told once the lock is let go: its event, its
    // announcement to the observer, and the job's id on the row's queue.
    struct Announcement {
        std::string id;
        JobState state = QUEUED;
        std::string stage;
        std::string detail;
        QueueTarget queue = QueueTarget::none;
    };
    // Stores `row` applied to `job`; the caller holds the lock.
    Announcement store_row(JobRecord& job, const Transition& row, std::string_view detail, const RecordEdit& with);
    void announce(const Announcement& change);
    void put_on(QueueTarget queue, const std::string& id);
    // The PDF reports of a row that writes them, showing the state it leads to; without the lock.
    void write_row_pdfs(const std::string& id, const Transition& row, std::string_view detail, const RecordEdit& with);
    void remember_storage_failure(const std::exception& error);
    void wait_for_workers_and_repair();

    std::mutex observer_mutex_;
    Observer observer_;
    std::atomic<bool> stop_{false};
    // Set by each worker as it leaves its loop, so shutdown can wait with a time limit.
    std::vector<std::future<void>> worker_finished_;
    std::atomic<bool> shut_down_{false};
    bool close_repaired_ = false;
    // The jobs that were active when shutdown began: the close repair looks at them.
    std::vector<std::string> closing_;
    mutable std::mutex storage_failure_mutex_;
    std::string storage_failure_;
};

}  // namespace veldan::workflow
