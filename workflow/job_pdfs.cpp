// The client PDF of a job: one copy in the data directory and one in every backup folder the
// job prepared, so the client receives it together with the files.
#include "workflow/manager.hpp"

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/release.hpp"
#include "devices/disk_identity.hpp"
#include "devices/drives.hpp"
#include "reports/pdf_report.hpp"
#include "reports/wording.hpp"
#include "workflow/job_copies.hpp"
#include "workflow/views.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace veldan::workflow {
namespace {

constexpr std::string_view PDF_FOLDER = "relatorios_pdf";

// Replaces an earlier report of the same job, whose name carries the job id, with the bytes of
// `local`, read a piece at a time. The rename replaces whatever sits at that name instead of
// writing through it, so a link placed there cannot send the bytes anywhere else (the card,
// another backup).
void write_copy(const std::filesystem::path& target, const std::string& id, const std::filesystem::path& local) {
    core::fs::write_atomic(target, target.parent_path() / ("." + id + ".pdf.tmp"), [&](core::fs::File& out) {
        core::fs::File in = core::fs::File::open_read(local);
        std::vector<char> piece(256 * 1024);
        while (const std::size_t n = in.read(piece.data(), piece.size())) out.write_all(piece.data(), n);
    });
}

reports::JobPlan plan_of(const JobRecord& job) {
    reports::JobPlan plan;
    if (job.request.mode == MODE_MASTER) plan.backup_folders.push_back(backup_folder(job.request.primary, job.folder));
    for (const std::string& destination : job.request.destinations) {
        plan.backup_folders.push_back(backup_folder(destination, job.folder));
    }
    // The lists are read where the record keeps them, as the layout comes to them.
    if (!job.request.source_snapshot.empty()) {
        plan.file_count = job.request.source_snapshot.size();
        plan.files = [snapshot = job.request.source_snapshot](const reports::JobPlan::FileVisitor& visit) {
            for (const SnapshotEntry& entry : snapshot) visit({entry.relative, entry.size});
        };
    } else if (!job.request.files.empty()) {
        // A record kept without its snapshot still knows its files, if not their sizes.
        plan.file_count = job.request.files.size();
        plan.files = [files = job.request.files](const reports::JobPlan::FileVisitor& visit) {
            for (const std::string& relative : files) visit({relative, 0});
        };
    }
    return plan;
}

// Each backup folder named by the label of the drive that holds it, for the client who reads
// "SSD Cliente" rather than a mount point. Asked of the drives without the manager's lock; a
// drive list that cannot be read leaves the folders unlabelled.
void add_drive_labels(reports::JobPlan& plan) {
    try {
        const std::vector<devices::Volume> volumes = devices::connected_volumes();
        for (const std::string& folder : plan.backup_folders) {
            const auto volume = devices::volume_for_path(folder, volumes);
            if (volume && !volume->label.empty()) plan.labels[folder] = volume->label;
        }
    } catch (const std::exception&) {
        plan.labels.clear();
    }
}

// What a client PDF is laid out from, taken under the manager's lock: the job's view, its plan
// and its two stored sections. The sections are copies that share the job's reports, so taking
// them costs nothing; their rows are read afterwards, without the lock, a piece at a time.
struct PdfSource {
    core::Json job;
    reports::JobPlan plan;
    std::array<StoredReport, 2> sections;

    // The engine reports of both sections in order, each with the rows of its `files` list as
    // they are read back from where the section keeps them. Valid while this source lives.
    std::vector<reports::EngineReport> reports() const {
        std::vector<reports::EngineReport> out;
        for (const StoredReport& section : sections) {
            const auto rows = [&](std::optional<std::size_t> place) { return section.rows(place); };
            for (reports::EngineReport& report : reports::section_reports(*section, rows)) {
                out.push_back(std::move(report));
            }
        }
        return out;
    }
};

// The source of the job's client PDF from the record it shows; `final` holds view fields that
// replace the current ones.
PdfSource pdf_source(const JobRecord& job, const core::Json& final) {
    PdfSource source;
    source.job = _present(job);
    source.plan = plan_of(job);
    source.sections = {job.master_report, job.distribution_report};
    if (final.is_object()) {
        for (const auto& [key, value] : final.items()) source.job[key] = value;
    }
    add_drive_labels(source.plan);
    return source;
}

}  // namespace

reports::JobPlan WorkflowManager::pdf_plan(const std::string& id) const {
    reports::JobPlan plan;
    {
        std::lock_guard guard(lock);
        plan = plan_of(_job(id));
    }
    add_drive_labels(plan);
    return plan;
}

JobRecord WorkflowManager::shown_record(const std::string& id, const RecordEdit& with) const {
    std::lock_guard guard(lock);
    JobRecord job = _job(id);
    if (with) with(job);
    return job;
}

std::vector<std::string> WorkflowManager::pdf_reports(const std::string& id) const {
    std::lock_guard guard(lock);
    return _job(id).pdf_reports;
}

std::string WorkflowManager::pdf_bytes(const std::string& id, const std::string& version) const {
    const PdfSource source = pdf_source(shown_record(id, {}), core::Json::object());
    return reports::job_pdf_bytes(source.job, source.reports(), version, source.plan);
}

std::vector<std::string> WorkflowManager::write_pdf_reports(const std::string& id, const core::Json& final,
                                                           const RecordEdit& with) {
    // A broken release record costs the footer its version, never the client its report.
    std::string version;
    try {
        version = core::version_label();
    } catch (const std::exception&) {
        // Left empty: the footer then shows the product name alone.
    }

    std::vector<std::string> written;
    try {
        const PdfSource source = pdf_source(shown_record(id, with), final);
        const std::vector<reports::EngineReport> engine_reports = source.reports();
        const std::filesystem::path local = db.root() / PDF_FOLDER / reports::pdf_name(id);
        reports::build_job_pdf(source.job, engine_reports, local, version, source.plan);
        written.push_back(core::fs::native(local));

        // The sections were taken under the lock with the view: the copies go to exactly the
        // backup folders the report names.
        std::set<std::string> roots;
        for (const reports::EngineReport& engine_report : engine_reports) {
            const auto prepared = engine_report.head->find("prepared_destinations");
            if (prepared == engine_report.head->end() || !prepared->is_array()) continue;
            for (const core::Json& root : *prepared) {
                if (root.is_string()) roots.insert(root.get<std::string>());
            }
        }
        for (const std::string& root : roots) {
            // A backup folder on a drive that is gone now is simply left out.
            std::error_code ignored;
            if (!std::filesystem::is_directory(root, ignored)) continue;
            const std::filesystem::path target = std::filesystem::path(root) / reports::pdf_name(id);
            try {
                write_copy(target, id, local);
                written.push_back(core::fs::native(target));
            } catch (const std::exception& error) {
                db.event(id, "AVISO", "Relatório PDF não foi salvo em " + root + ": " + error.what());
            }
        }
        db.event(id, "INFO", "Relatório PDF gerado (" + reports::counted(written.size(), "cópia", "cópias") + ").", {}, {},
                 core::Json{{"paths", written}});
        std::lock_guard guard(lock);
        _job(id).pdf_reports = written;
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
