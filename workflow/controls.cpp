// Operator controls. Each decides under the manager lock, so it sees the record and the running
// engines consistently; refusals for a reason of state are answers, not failures.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "engine/report_state.hpp"
#include "workflow/manager.hpp"
#include "workflow/states.hpp"
#include "workflow/transitions.hpp"

namespace veldan::workflow {

namespace {

constexpr std::string_view NOTHING_TO_PAUSE = "Não existe transferência ativa para pausar.";
constexpr std::string_view ENGINE_NOT_STARTED = "Motor ainda não começou a transferência.";
constexpr std::string_view NOT_PAUSED = "Operação não está pausada.";
constexpr std::string_view ALREADY_FINISHED = "Operação já terminou.";
constexpr std::string_view CANNOT_RETRY = "Estado não permite retomada.";
// MASTER_VERIFIED lasts only while the card worker hands the job to the distribution queue.
constexpr std::string_view CANNOT_CANCEL = "Estado não permite cancelamento.";
constexpr std::string_view SOURCE_DISCONNECTED = "Origem desconectada. Reinsira o cartão antes de retomar.";
constexpr std::string_view NOTHING_TO_CHECK = "Não há cópias aguardando checagem neste trabalho.";

core::Json ok() { return core::Json{{"ok", true}}; }
core::Json refused(std::string_view text) { return core::Json{{"error", text}}; }

bool one_of(JobState state, std::initializer_list<JobState> states) {
    return std::find(states.begin(), states.end(), state) != states.end();
}

}  // namespace

// Each control decides and stores under the lock, and tells of the change once the lock is let
// go: whoever is told may look at the job at once, from any thread.

core::Json WorkflowManager::pause(const std::string& id) {
    Announcement change;
    {
        std::lock_guard guard(lock);
        auto& job = _job(id);
        if (!one_of(job.state, {INGESTING, DIRECT_COPY, DISTRIBUTING, FINAL_CHECK})) return refused(NOTHING_TO_PAUSE);
        const auto running = active.find(id);
        if (running == active.end() || running->second.empty()) return refused(ENGINE_NOT_STARTED);
        for (auto* engine : running->second) engine->pause();
        const Transition& row = transition(Row::paused);
        change = store_row(job, row, row.detail, [](JobRecord& record) { record.previous_state = record.state; });
    }
    announce(change);
    return ok();
}

core::Json WorkflowManager::resume(const std::string& id) {
    Announcement change;
    {
        std::lock_guard guard(lock);
        auto& job = _job(id);
        if (job.state != PAUSED) return refused(NOT_PAUSED);
        for (auto* engine : active[id]) engine->resume();
        const Transition& row = transition(Row::resumed);
        change = store_row(job, row, row.detail, [](JobRecord& record) { record.previous_state.reset(); });
    }
    announce(change);
    return ok();
}

core::Json WorkflowManager::cancel(const std::string& id) {
    std::unique_lock guard(lock);
    while (true) {
        auto& job = _job(id);
        if (is_finished(job.state)) return refused(ALREADY_FINISHED);
        if (job.state == MASTER_VERIFIED) return refused(CANNOT_CANCEL);
        for (auto* engine : active[id]) engine->cancel();
        std::optional<Row> name;
        if (is_active(job.state)) {
            // Between two engines of the job (or before the first) nothing above reached: the
            // next one is cancelled as it registers.
            job.cancel_requested = true;
        } else if (job.state == QUEUED || job.state == PENDING_DISTRIBUTION) {
            name = Row::cancelled_while_waiting;
        } else if (job.state == PENDING_CHECK) {
            name = Row::check_cancelled_before_start;
        } else if (job.state == INTERRUPTED) {
            name = Row::interrupted_withdrawn;
        }
        if (!name) return ok();
        const Transition& row = transition(*name);
        if (row.pdf) {
            // Written without the lock, which every progress callback and page call waits for.
            const JobState decided_in = job.state;
            guard.unlock();
            write_row_pdfs(id, row, row.detail, {});
            guard.lock();
            // The job moved on meanwhile (a worker took it): the cancel is decided again.
            if (_job(id).state != decided_in) continue;
        }
        const Announcement change = store_row(_job(id), row, row.detail, {});
        guard.unlock();
        announce(change);
        return ok();
    }
}

core::Json WorkflowManager::resume_interrupted(const std::string& id) {
    Announcement change;
    {
        std::lock_guard guard(lock);
        auto& job = _job(id);
        if (!one_of(job.state, {INTERRUPTED, ERROR, DISTRIBUTION_ERROR, CHECK_ERROR})) return refused(CANNOT_RETRY);
        const bool primary_verified = engine::report_state(*job.master_report) == engine::ReportState::verified;
        if (job.state == CHECK_ERROR) job.recheck = true;
        job.cancel_requested = false;
        Row name = Row::card_retried;
        if (job.request.mode == MODE_MASTER && primary_verified &&
            one_of(job.state, {DISTRIBUTION_ERROR, CHECK_ERROR}) && !job.request.destinations.empty()) {
            name = Row::distribution_retried;
        } else {
            std::error_code error;
            if (!std::filesystem::exists(job.request.source, error)) return refused(SOURCE_DISCONNECTED);
        }
        const Transition& row = transition(name);
        change = store_row(job, row, row.detail, {});
    }
    announce(change);
    return ok();
}

core::Json WorkflowManager::check_now(const std::string& id) {
    Announcement change;
    {
        std::lock_guard guard(lock);
        auto& job = _job(id);
        if (job.state != COPIED) return refused(NOTHING_TO_CHECK);
        job.cancel_requested = false;
        const Transition& row = transition(Row::check_requested);
        change = store_row(job, row, row.detail, {});
    }
    announce(change);
    return ok();
}

}  // namespace veldan::workflow
