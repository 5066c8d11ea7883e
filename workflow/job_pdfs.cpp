// The client PDF of a job: one copy in the data directory and one in every backup folder the
// job prepared, so the client receives it together with the files.
#include "workflow/manager.hpp"

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/release.hpp"
#include "reports/pdf_report.hpp"

#include <mutex>
#include <set>
#include <system_error>

namespace veldan::workflow {
namespace {

constexpr std::string_view PDF_FOLDER = "relatorios_pdf";

// Replaces an earlier report of the same job, whose name carries the job id. The rename
// replaces whatever sits at that name instead of writing through it, so a link placed there
// cannot send the bytes anywhere else (the card, another backup).
void write_copy(const std::filesystem::path& target, const std::string& id, const std::string& bytes) {
    core::fs::write_text_atomic(target, target.parent_path() / ("." + id + ".pdf.tmp"), bytes);
}

// Named the way the engine names a backup folder: the destination as queueing resolved it,
// joined with the event folder.
std::string backup_folder(const std::string& destination, const std::string& folder) {
    return folder.empty() ? destination : core::fs::native(std::filesystem::path(destination) / folder);
}

reports::JobPlan plan_of(const JobRecord& job) {
    reports::JobPlan plan;
    if (job.request.mode == MODE_MASTER) plan.backup_folders.push_back(backup_folder(job.request.primary, job.folder));
    for (const std::string& destination : job.request.destinations) {
        plan.backup_folders.push_back(backup_folder(destination, job.folder));
    }
    for (const SnapshotEntry& entry : job.request.source_snapshot) plan.files.push_back({entry.relative, entry.size});
    // A record kept without its snapshot still knows its files, if not their sizes.
    if (plan.files.empty()) {
        for (const std::string& relative : job.request.files) plan.files.push_back({relative, 0});
    }
    return plan;
}

}  // namespace

reports::JobPlan WorkflowManager::pdf_plan(const std::string& id) const {
    std::lock_guard guard(lock);
    return plan_of(_job(id));
}

std::vector<std::string> WorkflowManager::write_pdf_reports(const std::string& id, const core::Json& final) {
    // A broken release record costs the footer its version, never the client its report.
    std::string version;
    try {
        version = core::version_label();
    } catch (const std::exception&) {
        // Left empty: the footer then shows the product name alone.
    }

    std::vector<std::string> written;
    try {
        core::Json doc;
        reports::JobPlan plan;
        {
            std::lock_guard guard(lock);
            doc = report(id);
            plan = pdf_plan(id);
        }
        if (final.is_object()) {
            for (const auto& [key, value] : final.items()) doc["job"][key] = value;
        }
        const std::filesystem::path local = db.root() / PDF_FOLDER / reports::pdf_name(id);
        reports::build_job_pdf(doc, local, version, plan);
        written.push_back(core::fs::native(local));

        // The document is the copy of the job's reports taken under the lock: the copies go to
        // exactly the backup folders the report names.
        std::set<std::string> roots;
        for (const core::Json* engine_report : reports::report_list(doc)) {
            const auto prepared = engine_report->find("prepared_destinations");
            if (prepared == engine_report->end() || !prepared->is_array()) continue;
            for (const core::Json& root : *prepared) {
                if (root.is_string()) roots.insert(root.get<std::string>());
            }
        }
        const std::string bytes = core::fs::read_text(local);
        for (const std::string& root : roots) {
            // A backup folder on a drive that is gone now is simply left out.
            std::error_code ignored;
            if (!std::filesystem::is_directory(root, ignored)) continue;
            const std::filesystem::path target = std::filesystem::path(root) / reports::pdf_name(id);
            try {
                write_copy(target, id, bytes);
                written.push_back(core::fs::native(target));
            } catch (const std::exception& error) {
                db.event(id, "AVISO", "Relatório PDF não foi salvo em " + root + ": " + error.what());
            }
        }
        db.event(id, "INFO", "Relatório PDF gerado (" + std::to_string(written.size()) + " cópia(s)).", {}, {},
                 core::Json{{"paths", written}});
    } catch (const std::exception& error) {
        try {
            db.event(id, "AVISO",
                     "Relatório PDF não gerado: " + core::error_kind(error) + ": " + error.what());
        } catch (const std::exception&) {
            // The database itself failed; the state change that called us must still go ahead.
        }
    }
    return written;
}

}  // namespace veldan::workflow
