#pragma once
// WorkflowManager: the one object that owns the jobs. It loads them from the workflow
// database, repairs what a previous run left behind, and runs two workers: the card worker
// reads one card at a time, always first; the distribution worker fans verified primary
// folders out and runs final checks. Page calls queue, follow and control jobs through it.
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

namespace veldan::workflow {

// An id the manager does not hold; the message is the id between single quotes.
class UnknownJob : public std::out_of_range {
public:
    explicit UnknownJob(const std::string& id) : std::out_of_range("'" + id + "'") {}
};

class WorkflowManager {
public:
    // Opens the database in `data_root`, loads and repairs every job, and starts the workers
    // unless `start_workers` is false (tests that look at the queues start them later).
    explicit WorkflowManager(std::filesystem::path data_root, bool start_workers = true);
    WorkflowManager();
    // Shuts down when the owner did not.
    ~WorkflowManager();
    WorkflowManager(const WorkflowManager&) = delete;
    WorkflowManager& operator=(const WorkflowManager&) = delete;

    void start();
    bool busy() const;
    void shutdown();
    std::size_t job_count() const;

    // Queueing (policy "ask", "sequence" or "merge"): the queued form or the needs-choice form.
    core::Json enqueue(const core::Json& raw, std::string_view policy = "ask");

    // Operator controls: {ok: true} or {error: text}.
    core::Json pause(const std::string& id);
    core::Json resume(const std::string& id);
    core::Json cancel(const std::string& id);
    core::Json resume_interrupted(const std::string& id);
    core::Json check_now(const std::string& id);

    // Views, newest job first.
    std::vector<core::Json> list_jobs() const;
    core::Json job(const std::string& id) const;
    core::Json report(const std::string& id) const;
    std::vector<std::string> manifests(const std::string& id);

    // The client PDF reports: the local copy and one in every prepared backup folder. `final`
    // holds view fields (state, stage, detail) that the report shows instead of the current
    // ones. Never fails: problems become "AVISO" events.
    std::vector<std::string> write_pdf_reports(const std::string& id, const core::Json& final = core::Json::object());

    // Told of every state change ({kind: "state", state, stage, detail}) and of every file an
    // engine starts ({kind: "file", phase, path, index, total}), for live displays. Called on
    // the thread that made the change, outside the manager lock; it must return quickly.
    using Observer = std::function<void(const std::string& job_id, const core::Json& event)>;
    void observe(Observer observer);

    WorkflowDB db;
    PriorityGate gate;
    mutable std::recursive_mutex lock;
    IdQueue card_queue;
    IdQueue distribution_queue;
    // Engines running now, per job; an emptied list stays.
    std::map<std::string, std::vector<engine::BackupEngine*>> active;
    // Every job in insertion order: loaded ones in load order, then the queued ones.
    std::vector<std::unique_ptr<JobRecord>> jobs;
    std::vector<std::thread> _workers;

    // Engine hosting.
    engine::EventCallback _callback(const std::string& job_id, std::string phase);
    void _register(const std::string& job_id, engine::BackupEngine* engine);
    void _unregister(const std::string& job_id, engine::BackupEngine* engine);
    core::Json _run_engine(const std::string& job_id, const engine::BackupConfig& cfg, const std::string& phase,
                           bool secondary = false);
    void _change(const std::string& id, std::string_view state, std::string_view stage, std::string_view detail);

    // Card phase.
    void _card_pipeline(const std::string& id);
    void _assert_same_source(const JobRecord& job);
    static std::filesystem::path _master_root(const engine::BackupConfig& cfg, const std::string& folder);
    void _finish_copies(const std::string& id, bool pending, bool final_check, std::string_view verified_detail);

    // Work without the card.
    void _distribute(const std::string& id);
    // (section, index): the section itself when the index is empty.
    static std::vector<std::pair<std::string, std::optional<std::size_t>>> _reports_to_check(const JobRecord& job);
    void _final_check(const std::string& id);

    // The record of `id`; UnknownJob when there is none. Call under `lock`.
    JobRecord& _job(const std::string& id);
    const JobRecord& _job(const std::string& id) const;

private:
    void card_worker();
    void distribution_worker();
    void repair_after_restart();
    void repair_after_close(const std::vector<std::string>& ids);

    void notify(const std::string& job_id, const core::Json& event);

    std::mutex observer_mutex_;
    Observer observer_;
    std::atomic<bool> stop_{false};
    // Set by each worker as it leaves its loop, so shutdown can wait with a time limit.
    std::vector<std::future<void>> worker_finished_;
    bool shut_down_ = false;
};

}  // namespace veldan::workflow
