// Engine hosting: every engine run of a job goes through here, so that its events become job
// progress and stored operation events, and the operator controls can reach it.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/ids.hpp"
#include "core/time.hpp"
#include "workflow/manager.hpp"
#include "workflow/states.hpp"
#include "workflow/transitions.hpp"

namespace veldan::workflow {

namespace {

std::uint64_t integer_or(const core::Json& values, const char* key, std::uint64_t fallback) {
    const auto found = values.find(key);
    if (found == values.end() || !found->is_number()) return fallback;
    return found->get<std::uint64_t>();
}

std::string text_of(const core::Json& values, const char* key) {
    const auto found = values.find(key);
    if (found == values.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

std::string first_non_empty(const core::Json& values, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        auto text = text_of(values, key);
        if (!text.empty()) return text;
    }
    return {};
}

bool is_stored_kind(const std::string& kind) {
    return kind == "result" || kind == "warning" || kind == "attempt" || kind == "job_final" || kind == "file";
}

void update_progress(JobProgress& progress, const core::Json& values,
                     std::chrono::steady_clock::time_point phase_start) {
    progress.bytes_done = integer_or(values, "done", 0);
    progress.bytes_total = integer_or(values, "total", 1);
    const double percent =
        100.0 * static_cast<double>(progress.bytes_done) / static_cast<double>(std::max<std::uint64_t>(1, progress.bytes_total));
    progress.stage_percent = static_cast<double>(core::round_half_even(percent * 10)) / 10;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - phase_start).count();
    progress.speed_bps =
        static_cast<std::uint64_t>(core::round_half_even(static_cast<double>(progress.bytes_done) / std::max(0.001, seconds)));
    const auto destination = text_of(values, "destination");
    if (destination.empty()) return;
    const DestinationProgress entry{integer_or(values, "destination_done", 0), integer_or(values, "destination_total", 0)};
    auto found = std::find_if(progress.destinations.begin(), progress.destinations.end(),
                              [&](const auto& item) { return item.first == destination; });
    if (found == progress.destinations.end()) {
        progress.destinations.emplace_back(destination, entry);
    } else {
        found->second = entry;
    }
}

}  // namespace

engine::EventCallback WorkflowManager::_callback(const std::string& job_id, std::string phase) {
    const auto phase_start = std::chrono::steady_clock::now();
    return [this, job_id, phase = std::move(phase), phase_start](const std::string& kind, const core::Json& values) {
        if (kind == "progress" || kind == "file") {
            std::lock_guard guard(lock);
            auto& progress = _job(job_id).progress;
            if (kind == "progress") {
                update_progress(progress, values, phase_start);
            } else {
                progress.current_file = text_of(values, "path");
                progress.file_index = integer_or(values, "index", 0);
                progress.file_total = integer_or(values, "total", 0);
            }
        }
        if (kind == "file") {
            notify(job_id, core::Json{{"kind", "file"},
                                      {"phase", phase},
                                      {"path", text_of(values, "path")},
                                      {"index", integer_or(values, "index", 0)},
                                      {"total", integer_or(values, "total", 0)}});
        }
        if (!is_stored_kind(kind)) return;
        const auto error = text_of(values, "error");
        std::string_view level = LEVEL_INFO;
        if (!error.empty()) {
            level = LEVEL_ERROR;
        } else if (kind == "warning") {
            level = LEVEL_WARNING;
        } else if (kind == "result") {
            level = LEVEL_HASH;
        }
        auto message = first_non_empty(values, {"error", "text"});
        if (message.empty()) message = kind + ": " + first_non_empty(values, {"file", "path", "state"});
        db.event(job_id, level, "[" + phase + "] " + message, first_non_empty(values, {"file", "path"}),
                 text_of(values, "root"), values);
    };
}

void WorkflowManager::_register(const std::string& job_id, engine::BackupEngine* engine) {
    std::lock_guard guard(lock);
    active[job_id].push_back(engine);
    // A cancel or a shutdown that found no engine of this job running still applies to it.
    if (stop_ || _job(job_id).cancel_requested) engine->cancel();
}

void WorkflowManager::_unregister(const std::string& job_id, engine::BackupEngine* engine) {
    std::lock_guard guard(lock);
    auto& engines = active[job_id];
    engines.erase(std::remove(engines.begin(), engines.end(), engine), engines.end());
}

namespace {

// The runs whose reports the job keeps in `section`. A run of an earlier version of the program
// left no record of having begun; its report is what tells its id.
void add_reported_runs(const StoredReport& section, std::vector<std::string>& runs) {
    const core::Json& head = *section;
    if (!head.is_object()) return;
    const auto add = [&runs](const core::Json& report) {
        const auto id = report.is_object() ? report.find("job_id") : report.end();
        if (id == report.end() || !id->is_string()) return;
        const auto text = id->get<std::string>();
        if (core::is_id(text) && std::find(runs.begin(), runs.end(), text) == runs.end()) runs.push_back(text);
    };
    add(head);
    if (const auto set = head.find("reports"); set != head.end() && set->is_array()) {
        for (const auto& report : *set) add(report);
    }
}

}  // namespace

std::vector<std::string> WorkflowManager::earlier_runs(const std::string& job_id, const std::string& phase) {
    std::vector<std::string> runs = db.engine_runs(job_id, phase);
    std::lock_guard guard(lock);
    const JobRecord& job = _job(job_id);
    add_reported_runs(phase == PHASE_DISTRIBUTION ? job.distribution_report : job.master_report, runs);
    return runs;
}

StoredReport WorkflowManager::_run_engine(const std::string& job_id, engine::BackupConfig cfg, const std::string& phase,
                                          bool secondary) {
    // What earlier runs of this phase left in the job's backup folders is this run's to take over.
    cfg.supersedes = earlier_runs(job_id, phase);
    std::once_flag recorded;
    const engine::BackupEngine* running = nullptr;
    auto receive = _callback(job_id, phase);
    GatedEngine engine(
        [&, receive = std::move(receive)](const std::string& kind, const core::Json& values) {
            // A run killed before its report came back leaves files named by its id: the id is on
            // record before the run writes anything, at its first event.
            std::call_once(recorded, [&] { db.engine_run(job_id, running->current_job_id().value_or(""), phase); });
            receive(kind, values);
        },
        gate, secondary);
    running = &engine;
    const Registration registered(*this, job_id, &engine);
    // The job keeps the report handed back, read from the run's rows; nothing else reads them.
    engine.on_finished_report([](const engine::BackupReport&) {});
    return StoredReport(engine.run_report(cfg));
}

void WorkflowManager::_apply(const std::string& id, Row name, const RecordEdit& with) {
    _apply(id, name, transition(name).detail, with);
}

void WorkflowManager::_apply(const std::string& id, Row name, std::string_view detail, const RecordEdit& with) {
    const Transition& row = transition(name);
    if (row.pdf) write_row_pdfs(id, row, detail, with);
    Announcement change;
    {
        std::lock_guard guard(lock);
        change = store_row(_job(id), row, detail, with);
    }
    announce(change);
}

bool WorkflowManager::_apply_from(const std::string& id, Row name, std::string_view detail) {
    const Transition& row = transition(name);
    Announcement change;
    {
        std::lock_guard guard(lock);
        auto& job = _job(id);
        if (stop_ || !leaves(row, job.state)) return false;
        change = store_row(job, row, detail.empty() ? row.detail : detail, {});
    }
    announce(change);
    return true;
}

void WorkflowManager::write_row_pdfs(const std::string& id, const Transition& row, std::string_view detail,
                                     const RecordEdit& with) {
    write_pdf_reports(id, core::Json{{"state", state_name(row.to.value())}, {"stage", row.stage}, {"detail", detail}},
                      with);
}

WorkflowManager::Announcement WorkflowManager::store_row(JobRecord& job, const Transition& row,
                                                         std::string_view detail, const RecordEdit& with) {
    // An empty target or stage in the row leaves them to the job: the state a pause kept, the
    // stage it is in.
    Announcement change{job.id, row.to.value_or(job.previous_state.value_or(INGESTING)),
                        row.stage.empty() ? job.stage : std::string(row.stage), std::string(detail), row.queue};
    store_change(job, change.state, change.stage, change.detail, with);
    return change;
}

void WorkflowManager::announce(const Announcement& change) {
    announce_change(change.id, change.state, change.stage, change.detail);
    put_on(change.queue, change.id);
}

void WorkflowManager::put_on(QueueTarget queue, const std::string& id) {
    if (queue == QueueTarget::card) card_queue.put(id);
    if (queue == QueueTarget::distribution) distribution_queue.put(id);
}

void WorkflowManager::store_change(JobRecord& job, JobState state, std::string_view stage,
                                   std::string_view detail, const RecordEdit& with) {
    store(job, [&](JobRecord& changed) {
        if (with) with(changed);
        changed.state = state;
        changed.stage = stage;
        changed.detail = detail;
        changed.updated = stamp();
    });
}

void WorkflowManager::announce_change(const std::string& id, JobState state, std::string_view stage,
                                      std::string_view detail) {
    db.event(id, LEVEL_INFO, detail);
    // The whole change, its event too, is on disk before the caller goes on.
    db.flush();
    notify(id, core::Json{{"kind", "state"}, {"state", state}, {"stage", stage}, {"detail", detail}});
}

void WorkflowManager::_update(const std::string& id, const RecordEdit& edit) {
    std::lock_guard guard(lock);
    store(_job(id), edit);
}

UnstoredChange::UnstoredChange(const std::string& job_id, const std::string& reason)
    : std::runtime_error("Não foi possível gravar o trabalho " + job_id +
                         " no banco de dados de trabalhos; ele continua no último estado gravado. " + reason +
                         " Resolva o problema do disco antes de retomar o trabalho.") {}

void WorkflowManager::store(JobRecord& job, const RecordEdit& edit) {
    JobRecord changed = job;
    edit(changed);
    try {
        db.save(changed, &job);
    } catch (const std::exception& error) {
        const UnstoredChange unstored(job.id, error.what());
        remember_storage_failure(unstored);
        throw unstored;
    }
    job = std::move(changed);
}

void WorkflowManager::remember_storage_failure(const std::exception& error) {
    std::lock_guard guard(storage_failure_mutex_);
    storage_failure_ = error.what();
}

std::string WorkflowManager::storage_failure() const {
    std::lock_guard guard(storage_failure_mutex_);
    return storage_failure_;
}

void WorkflowManager::observe(Observer observer) {
    std::lock_guard guard(observer_mutex_);
    observer_ = std::move(observer);
}

void WorkflowManager::notify(const std::string& job_id, const core::Json& event) {
    Observer observer;
    {
        std::lock_guard guard(observer_mutex_);
        observer = observer_;
    }
    if (observer) observer(job_id, event);
}

}  // namespace veldan::workflow
