#include <mutex>

#include "workflow/manager.hpp"

#include "reports/wording.hpp"
#include "workflow/states.hpp"
#include "workflow/views.hpp"

namespace veldan::workflow {

std::vector<core::Json> WorkflowManager::list_jobs() const {
    std::lock_guard guard(lock);
    std::vector<core::Json> views;
    views.reserve(jobs.size());
    for (auto job = jobs.rbegin(); job != jobs.rend(); ++job) views.push_back(_present(**job));
    return views;
}

core::Json WorkflowManager::job(const std::string& id) const {
    std::lock_guard guard(lock);
    return _present(_job(id));
}

core::Json WorkflowManager::report(const std::string& id, const RowPage& page) const {
    std::lock_guard guard(lock);
    return report_document(_job(id), page);
}

std::vector<std::string> WorkflowManager::manifests(const std::string& id) {
    StoredReport master_report;
    StoredReport distribution_report;
    {
        std::lock_guard guard(lock);
        const JobRecord& record = _job(id);
        master_report = record.master_report;
        distribution_report = record.distribution_report;
    }
    // Written without the lock: engine callbacks and page calls must not wait for the disk.
    return write_manifest_snapshots(db.root(), id, master_report.whole(), distribution_report.whole());
}

void WorkflowManager::record_audit(const std::string& id, const AuditOutcome& outcome) {
    {
        std::lock_guard guard(lock);
        _job(id);
    }
    db.audit(id, outcome);
    {
        std::lock_guard guard(lock);
        _job(id).audit = outcome;
    }
    const std::string found = reports::counted(outcome.checked, "cópia conferida", "cópias conferidas") + ", " +
                              reports::thousands(outcome.failed) + " com divergência.";
    db.event(id, outcome.failed > 0 ? LEVEL_ERROR : LEVEL_INFO, "Auditoria: " + found);
}

}  // namespace veldan::workflow
