/*
 * Carries the engine's events, its pause and cancel controls, and the final syncing of published
 * folders. An event goes first to the journal, as one JSON line, and then to the callback;
 * progress events skip the journal. The controls only set flags, which working threads notice when
 * they call checkpoint. The journal, the cancel wait and the published folders each have a mutex
 * of their own.
 */
#include "engine/engine.hpp"

#include <chrono>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/time.hpp"
#include "engine/json_stream.hpp"

namespace veldan::engine {

// An empty callback becomes one that does nothing, so events are sent without testing for it.
BackupEngine::BackupEngine(EventCallback event_callback)
    : callback(event_callback ? std::move(event_callback) : [](const std::string&, const core::Json&) {}) {}

void BackupEngine::emit(const std::string& kind, core::Json values) { emit_event(kind, values); }

std::optional<std::string> BackupEngine::current_job_id() const {
    std::lock_guard lock(journal_mutex_);
    return _job_id;
}

void BackupEngine::set_job_id(std::string job_id) {
    std::lock_guard lock(journal_mutex_);
    _job_id = std::move(job_id);
}

void BackupEngine::set_journal_path(std::optional<Path> path) {
    std::lock_guard lock(journal_mutex_);
    _journal_path = std::move(path);
}

// `write` runs with journal_mutex_ held, so it must not emit an event or ask for current_job_id:
// the mutex is not recursive.
void BackupEngine::journal_line(const std::string& kind,
                                const std::function<void(const core::Json& head, const TextSink&)>& write) {
    // One line per event under a lock, so lines from several threads never interleave; a
    // journal that cannot be written never stops the work it records. The file stays open for
    // the run and is opened again after a failure.
    std::lock_guard lock(journal_mutex_);
    if (!_journal_path) return;
    const core::Json head{{"at", core::timestamp()},
                          {"job_id", _job_id ? core::Json(*_job_id) : core::Json()},
                          {"event", kind}};
    try {
        if (!journal_file_.is_open()) journal_file_ = core::fs::File::open_append(*_journal_path);
        core::fs::BufferedFile line(journal_file_);
        write(head, line.sink());
        line.write("\n");
        line.flush();
    } catch (const std::exception&) {
        journal_file_ = core::fs::File();
    }
}

void BackupEngine::emit_event(const std::string& kind, const core::Json& values) {
    if (kind != "progress") {
        journal_line(kind, [&](const core::Json& head, const TextSink& sink) { write_compact_joined(head, values, sink); });
    }
    // Called after the journal's lock is released, so a callback may itself ask for
    // current_job_id.
    callback(kind, values);
}

void BackupEngine::emit_finished(const BackupReport& report) {
    const ReportRows rows = report.rows();
    journal_line("finished", [&](const core::Json& head, const TextSink& sink) {
        std::string start = core::json_compact(head);
        // Drops the closing brace of the head so the report can join the same object; the last
        // sink call puts it back.
        start.pop_back();
        sink(start);
        sink(", \"report\": ");
        write_compact_report(report.head, rows, sink);
        sink("}");
    });
    if (report_listener_) return report_listener_(report);
    // The event carries the report itself, not a copy.
    core::Json finished = core::Json::object();
    finished["report"] = report.whole();
    callback("finished", finished);
}

void BackupEngine::pause() {
    _pause = true;
    emit("state", {{"value", "Pausado (o arquivo atual pode aguardar)"}});
}

void BackupEngine::resume() {
    _pause = false;
    emit("state", {{"value", "Retomando"}});
}

void BackupEngine::cancel() {
    {
        std::lock_guard lock(flags_mutex_);
        // Set before _pause is cleared: a thread that leaves the pause loop in checkpoint then
        // finds the cancel in its last test.
        _cancel = true;
        _pause = false;
    }
    cancelled_.notify_all();
    emit("state", {{"value", "Cancelamento solicitado"}});
}

void BackupEngine::checkpoint() {
    if (_cancel) throw core::BackupCancelled();
    while (_pause) {
        std::unique_lock lock(flags_mutex_);
        // A cancel wakes this wait at once; resume notifies nobody, so it is seen when the 150 ms
        // run out.
        if (cancelled_.wait_for(lock, std::chrono::milliseconds(150), [this] { return _cancel.load(); })) {
            throw core::BackupCancelled();
        }
    }
    if (_cancel) throw core::BackupCancelled();
}

void BackupEngine::remember_published(const Path& folder) {
    std::lock_guard lock(published_mutex_);
    published_folders_.insert(folder);
}

void BackupEngine::sync_published_folders() {
    std::set<Path> folders;
    {
        std::lock_guard lock(published_mutex_);
        // Takes the set whole, so the slow syncs run without the lock and a later call syncs only
        // folders added since.
        folders.swap(published_folders_);
    }
    for (const auto& folder : folders) {
        try {
            core::fs::sync_directory(folder);
        } catch (const std::exception&) {
            // The copies were synced and verified; a folder that cannot be synced now is
            // flushed by the system soon after.
        }
    }
}

}  // namespace veldan::engine
