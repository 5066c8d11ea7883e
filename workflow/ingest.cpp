// The card phase: proves the card is still the one that was prepared, then copies it into the
// primary folder (mode "master") or straight to every destination (mode "direct").
#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "core/errors.hpp"
#include "engine/config.hpp"
#include "engine/report_state.hpp"
#include "workflow/job_history.hpp"
#include "workflow/manager.hpp"
#include "workflow/prepare.hpp"
#include "workflow/states.hpp"
#include "workflow/transitions.hpp"

namespace veldan::workflow {

namespace {

constexpr std::string_view CARD_CHANGED =
    "Cartão mudou ou foi desconectado desde a seleção. Refaça o backup; não é seguro usar a mesma letra.";
constexpr std::string_view SOURCE_CHANGED =
    "Arquivos da origem mudaram desde a preparação. Backup bloqueado para não misturar cartões ou versões.";
constexpr std::string_view PRIMARY_RELEASED_EVENT =
    "Todos os arquivos da origem conferidos na pasta principal. O cartão pode ser retirado.";
constexpr std::size_t MAX_PARALLEL_ENGINES = 2;

engine::BackupConfig card_request(const JobRecord& job) {
    engine::BackupConfig cfg;
    cfg.source = job.request.source;
    cfg.folder_name = job.folder;
    cfg.selected = job.request.selected;
    cfg.rename_conflicts = job.request.rename_conflicts;
    cfg.allow_root = job.folder.empty();
    cfg.history = history_options(job);
    return cfg;
}

}  // namespace

std::filesystem::path WorkflowManager::_master_root(const engine::BackupConfig& cfg, const std::string& folder) {
    const std::filesystem::path primary = cfg.destinations.empty() ? std::string() : cfg.destinations.front();
    return engine::backup_folder(primary, folder);
}

void WorkflowManager::_assert_same_source(const JobRecord& job) {
    const auto& stored = job.request.source_volume;
    if (stored && stored->serial) {
        const auto now = _source_volume_identity(job.request.source);
        if (!now || now->serial != stored->serial || now->root != stored->root) {
            throw core::BackupInputError(std::string(CARD_CHANGED));
        }
    }
    // Registered like a copy, so that a cancel or a shutdown stops a long scan of the card.
    engine::BackupEngine scanner;
    const Registration registered(*this, job.id, &scanner);
    const auto scan = scanner.scan(job.request.source, job.request.selected);
    const auto& snapshot = job.request.source_snapshot;
    if (snapshot.empty()) return;
    const bool same = std::equal(scan.files.begin(), scan.files.end(), snapshot.begin(), snapshot.end(),
                                 [](const engine::SourceFile& found, const SnapshotEntry& taken) {
                                     return found.relative == taken.relative && found.size == taken.size &&
                                            found.modified_ns == taken.mtime_ns;
                                 });
    if (!same) throw core::BackupInputError(std::string(SOURCE_CHANGED));
}

void WorkflowManager::_card_pipeline(const std::string& id) {
    JobRecord job;
    {
        std::lock_guard guard(lock);
        job = _job(id);
    }
    _assert_same_source(job);

    // The card was checked without the lock: a cancel or a shutdown may have come meanwhile.
    if (job.request.mode == MODE_MASTER) {
        if (!_apply_from(id, Row::primary_copy_starts)) return;
        auto cfg = card_request(job);
        cfg.destinations = {job.request.primary};
        const StoredReport report = _run_engine(id, std::move(cfg), std::string(PHASE_PRIMARY));
        const engine::ReportState state = engine::report_state(*report);
        const auto keep_report = [&report](JobRecord& record) { record.master_report = report; };
        if (state != engine::ReportState::verified) {
            _apply(id, state == engine::ReportState::cancelled ? Row::primary_cancelled : Row::primary_failed,
                   keep_report);
            return;
        }
        _apply(id, Row::primary_verified, keep_report);
        db.event(id, LEVEL_HASH, transition(Row::primary_verified).hash_event);
        _apply(id, job.request.destinations.empty() ? Row::primary_only_done : Row::distribution_awaited);
        return;
    }

    if (!_apply_from(id, Row::direct_copy_starts)) return;
    const auto& destinations = job.request.destinations;
    std::vector<StoredReport> reports;
    if (job.request.direct_strategy == STRATEGY_PARALLEL && destinations.size() > 1) {
        reports.resize(destinations.size());
        std::vector<std::exception_ptr> failures(destinations.size());
        std::mutex next_mutex;
        std::size_t next = 0;
        auto runner = [&] {
            while (true) {
                std::size_t index;
                {
                    std::lock_guard guard(next_mutex);
                    if (next == destinations.size()) return;
                    index = next++;
                }
                try {
                    auto cfg = card_request(job);
                    cfg.destinations = {destinations[index]};
                    if (index > 0) cfg.deferred_check = {destinations[index]};
                    reports[index] = _run_engine(id, std::move(cfg), std::string(PHASE_DIRECT));
                } catch (...) {
                    failures[index] = std::current_exception();
                }
            }
        };
        std::vector<std::jthread> pool;
        for (std::size_t i = 0; i < std::min(MAX_PARALLEL_ENGINES, destinations.size()); ++i) pool.emplace_back(runner);
        pool.clear();
        for (const auto& failure : failures) {
            if (failure) std::rethrow_exception(failure);
        }
    } else {
        auto cfg = card_request(job);
        cfg.destinations = destinations;
        cfg.deferred_check.assign(destinations.begin() + std::min<std::size_t>(1, destinations.size()),
                                  destinations.end());
        cfg.fanout = job.request.direct_strategy == STRATEGY_SINGLE;
        reports.push_back(_run_engine(id, std::move(cfg), std::string(PHASE_DIRECT)));
    }

    bool ok = true;
    bool pending = false;
    bool cancelled = false;
    for (const auto& report : reports) {
        const engine::ReportState state = engine::report_state(*report);
        pending = pending || state == engine::ReportState::pending_check;
        ok = ok && engine::copies_written(state);
        cancelled = cancelled || state == engine::ReportState::cancelled;
    }
    engine::ReportState set_state = engine::ReportState::failed;
    if (ok) set_state = pending ? engine::ReportState::pending_check : engine::ReportState::verified;
    const StoredReport set = StoredReport::set(set_state, reports);
    if (!ok) {
        _apply(id, cancelled ? Row::direct_cancelled : Row::direct_failed,
               [&set](JobRecord& record) { record.master_report = set; });
        return;
    }
    if (!pending) {
        // Every copy is verified: a final check the operator asked for meanwhile is done with.
        _apply(id, Row::direct_verified, [&set](JobRecord& record) {
            record.master_report = set;
            record.recheck = false;
        });
        return;
    }
    // Whether to check now depends on a request the operator may make until this save.
    bool recheck = false;
    _update(id, [&](JobRecord& record) {
        record.master_report = set;
        recheck = std::exchange(record.recheck, false);
    });
    _apply(id, job.request.final_check || recheck ? Row::direct_check_queued : Row::direct_check_postponed);
}

}  // namespace veldan::workflow
