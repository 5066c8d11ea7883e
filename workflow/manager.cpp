#include "workflow/manager.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "core/errors.hpp"
#include "core/memory.hpp"
#include "engine/report_state.hpp"
#include "engine/storage.hpp"
#include "workflow/states.hpp"
#include "workflow/transitions.hpp"

namespace veldan::workflow {

namespace {

constexpr auto POLL = std::chrono::milliseconds(150);
constexpr auto WORKER_STOP_WAIT = std::chrono::seconds(30);
constexpr std::string_view WORKER_STILL_WRITING =
    "Encerramento em andamento: motor ainda está gravando. Não retire o cartão.";

bool primary_verified(const JobRecord& job) {
    return engine::report_state(*job.master_report) == engine::ReportState::verified;
}

}  // namespace

WorkflowManager::WorkflowManager() : WorkflowManager(engine::data_dir()) {}

WorkflowManager::WorkflowManager(std::filesystem::path data_root, bool start_workers) : db(std::move(data_root)) {
    const auto audits = db.latest_audits();
    for (auto& record : db.load()) {
        if (const auto audit = audits.find(record.id); audit != audits.end()) record.audit = audit->second;
        jobs.push_back(std::make_unique<JobRecord>(std::move(record)));
    }
    repair_after_restart();
    if (start_workers) start();
}

WorkflowManager::~WorkflowManager() {
    if (_workers.empty()) return;
    try {
        shutdown();
        return;
    } catch (const std::exception&) {
        // A worker is still inside a write; it must finish before this object goes away.
    }
    try {
        wait_for_workers_and_repair();
    } catch (const std::exception&) {
        // The records keep their states and the next start repairs them.
    }
}

void WorkflowManager::repair_after_restart() {
    // The start-up rows are not standard: saved with `updated` kept, without an event.
    const auto repair = [this](JobRecord& job, Row name) {
        const Transition& row = transition(name);
        // Row 38 keeps the job as it is and only queues it again.
        if (row.to != job.state || !row.stage.empty() || !row.detail.empty()) {
            store(job, [&row](JobRecord& changed) {
                changed.state = row.to.value();
                if (!row.stage.empty()) changed.stage = row.stage;
                if (!row.detail.empty()) changed.detail = row.detail;
            });
        }
        put_on(row.queue, job.id);
    };
    for (auto& job : jobs) {
        const auto& state = job->state;
        const bool paused = state == PAUSED;
        if (state == FINAL_CHECK || state == PENDING_CHECK || (paused && job->stage == STAGE_CHECK)) {
            repair(*job, Row::restart_check);
        } else if (state == INGESTING || state == DIRECT_COPY || (paused && job->stage != STAGE_DISTRIBUTION)) {
            repair(*job, Row::restart_card_interrupted);
        } else if (state == DISTRIBUTING || state == PENDING_DISTRIBUTION || paused ||
                   (state == MASTER_VERIFIED && !job->request.destinations.empty())) {
            // A verified primary copy whose distribution had not started yet is taken up like
            // one whose distribution was interrupted.
            repair(*job, primary_verified(*job) ? Row::restart_distribution : Row::restart_distribution_interrupted);
        } else if (state == MASTER_VERIFIED) {
            // Nothing was left to distribute: the job ends as its card phase would have ended it.
            if (primary_verified(*job)) {
                _apply(job->id, Row::primary_only_done);
            } else {
                repair(*job, Row::restart_distribution_interrupted);
            }
        } else if (state == QUEUED) {
            repair(*job, Row::restart_queued);
        }
    }
}

void WorkflowManager::start() {
    std::lock_guard guard(lock);
    if (!_workers.empty()) return;
    for (auto loop : {&WorkflowManager::card_worker, &WorkflowManager::distribution_worker}) {
        std::promise<void> finished;
        worker_finished_.push_back(finished.get_future());
        _workers.emplace_back([this, loop, finished = std::move(finished)]() mutable {
            (this->*loop)();
            finished.set_value();
        });
    }
}

std::string WorkflowManager::check_database() const {
    return db.connection([](Connection& connection) {
        auto statement = connection.prepare("PRAGMA quick_check");
        return statement.step() ? statement.text(0) : std::string();
    });
}

bool WorkflowManager::workers_running() const {
    std::lock_guard guard(lock);
    // A worker that has been joined is gone; a joinable one has not been stopped.
    return _workers.size() >= 2 &&
           std::all_of(_workers.begin(), _workers.end(), [](const std::thread& worker) { return worker.joinable(); });
}

std::vector<std::string> WorkflowManager::job_sources() const {
    std::lock_guard guard(lock);
    std::vector<std::string> sources;
    for (const auto& job : jobs) {
        if (!job->request.source.empty()) sources.push_back(job->request.source);
    }
    return sources;
}

std::size_t WorkflowManager::job_count() const {
    std::lock_guard guard(lock);
    return jobs.size();
}

JobRecord& WorkflowManager::_job(const std::string& id) {
    std::lock_guard guard(lock);
    for (auto& job : jobs) {
        if (job->id == id) return *job;
    }
    throw UnknownJob(id);
}

const JobRecord& WorkflowManager::_job(const std::string& id) const {
    return const_cast<WorkflowManager*>(this)->_job(id);
}

bool WorkflowManager::busy() const {
    std::lock_guard guard(lock);
    if (card_job_) return true;
    for (const auto& job : jobs) {
        if (keeps_busy(job->state)) return true;
    }
    return false;
}

void WorkflowManager::card_worker() {
    pthread_setname_np(pthread_self(), "VELDAN-Backup");
    while (!stop_) {
        const auto id = card_queue.take(POLL);
        if (!id) continue;
        {
            std::lock_guard guard(lock);
            if (_job(*id).state != QUEUED) continue;
            card_job_ = *id;
        }
        // What queueing the job left behind (its scan) goes back before the card is read.
        core::give_back_memory();
        gate.set_foreground(true);
        try {
            _card_pipeline(*id);
        } catch (const core::BackupCancelled&) {
            // Cancelled before the copy began (while the card was checked): the cancel itself
            // settled the job, or a shutdown leaves it queued for the next start.
        } catch (const std::exception& error) {
            try {
                _apply_from(*id, Row::card_phase_failure, error_detail(transition(Row::card_phase_failure), error));
            } catch (const std::exception&) {
                // Only the database can fail here; the worker keeps serving its queue.
            }
        }
        {
            std::lock_guard guard(lock);
            card_job_.reset();
        }
        gate.set_foreground(false);
        core::give_back_memory();
    }
}

void WorkflowManager::distribution_worker() {
    pthread_setname_np(pthread_self(), "VELDAN-Distribuicao");
    while (!stop_) {
        const auto id = distribution_queue.take(POLL);
        if (!id) continue;
        JobState state;
        {
            std::lock_guard guard(lock);
            state = _job(*id).state;
        }
        try {
            if (state == PENDING_DISTRIBUTION) {
                _distribute(*id);
            } else if (state == PENDING_CHECK) {
                _final_check(*id);
            }
        } catch (const std::exception&) {
            // Only the database can fail past the pipelines' own handling; keep serving.
        }
        core::give_back_memory();
    }
}

void WorkflowManager::shutdown() {
    if (!shut_down_.exchange(true)) {
        std::vector<engine::BackupEngine*> engines;
        {
            // Under the lock, so that an engine registered after this sweep sees the flag and a
            // job cannot start once it is set.
            std::lock_guard guard(lock);
            stop_ = true;
            for (const auto& job : jobs) {
                if (is_active(job->state)) closing_.push_back(job->id);
            }
            for (const auto& [id, list] : active) engines.insert(engines.end(), list.begin(), list.end());
            for (auto* engine : engines) engine->cancel();
        }
        gate.set_foreground(false);
    }

    bool all_stopped = true;
    for (std::size_t i = 0; i < _workers.size(); ++i) {
        if (!_workers[i].joinable()) continue;
        if (worker_finished_[i].wait_for(worker_stop_wait) == std::future_status::ready) {
            _workers[i].join();
        } else {
            all_stopped = false;
        }
    }
    if (!all_stopped) throw std::runtime_error(std::string(WORKER_STILL_WRITING));
    wait_for_workers_and_repair();
}

void WorkflowManager::wait_for_workers_and_repair() {
    for (auto& worker : _workers) {
        if (worker.joinable()) worker.join();
    }
    if (close_repaired_) return;
    // What the engines reported before they stopped is stored ahead of the repaired states.
    db.flush();
    close_repaired_ = true;
    repair_after_close(closing_);
}

void WorkflowManager::repair_after_close(const std::vector<std::string>& ids) {
    std::lock_guard guard(lock);
    for (const auto& id : ids) {
        auto& job = _job(id);
        if (!is_active(job.state)) continue;
        Row name = Row::close_interrupted;
        if (job.state == FINAL_CHECK || job.stage == STAGE_CHECK) {
            name = Row::close_check;
        } else if (job.request.mode == MODE_MASTER && primary_verified(job)) {
            name = Row::close_distribution;
        }
        // Not standard: `updated` set and saved, without an event.
        const Transition& row = transition(name);
        store_change(job, row.to.value(), row.stage, row.detail);
    }
}

}  // namespace veldan::workflow
