#include "workflow/views.hpp"

#include <cstdio>
#include <mutex>

#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "engine/config.hpp"
#include "engine/report.hpp"
#include "engine/report_state.hpp"
#include "reports/mhl_seal.hpp"
#include "reports/pdf_report.hpp"
#include "workflow/job_copies.hpp"
#include "workflow/states.hpp"
#include "workflow/verdict.hpp"
#include "workflow/work_ahead.hpp"

namespace veldan::workflow {

using core::Json;

namespace {

constexpr std::string_view MANIFESTS_FOLDER = "manifests";
constexpr std::size_t SNAPSHOT_HASH_DIGITS = 20;

constexpr std::string_view DESTINATION_VERIFIED = "VERIFIED";
constexpr std::string_view DESTINATION_ERROR = "ERROR";
constexpr std::string_view DESTINATION_COPIED = "COPIED";
constexpr std::string_view DESTINATION_PENDING = "PENDING";

std::string_view destination_state(const FolderCounts& counts, std::uint64_t total) {
    if (counts.verified == total && counts.verified > 0) return DESTINATION_VERIFIED;
    if (counts.failed > 0) return DESTINATION_ERROR;
    if (counts.pending > 0 && counts.verified + counts.pending == total) return DESTINATION_COPIED;
    return DESTINATION_PENDING;
}

// The reports of a section without their rows: the section itself, or those of a set.
std::vector<const Json*> section_reports(const Json& head) {
    const auto reports = head.find("reports");
    if (reports == head.end() || !reports->is_array()) return {&head};
    std::vector<const Json*> out;
    for (const auto& report : *reports) out.push_back(&report);
    return out;
}

// The line of the ASC MHL history each report of the section sealed in its folders, under
// `history`; a later report of the same folder replaces it, as it replaces the counts.
void add_seals(const Json& head, Json& status) {
    for (const Json* report : section_reports(head)) {
        if (!report->is_object()) continue;
        for (const auto& root : report->value("prepared_destinations", Json::array())) {
            if (!root.is_string() || !status.contains(root.get<std::string>())) continue;
            Json& entry = status[root.get<std::string>()];
            if (const auto seal = reports::seal_of(*report, root.get<std::string>())) {
                entry["history"] = reports::seal_text(*seal);
            } else {
                entry.erase("history");
            }
        }
    }
}

// The status of every prepared backup folder over both sections (a later report of the same
// folder replaces the entry), and the copies written under another name because the name was
// taken, one per folder and file.
std::pair<Json, std::uint64_t> destination_status(const JobRecord& job) {
    Json status = Json::object();
    std::uint64_t renamed = 0;
    for (const StoredReport* section : {&job.master_report, &job.distribution_report}) {
        for (const FolderCounts& counts : section->counts()) {
            renamed += counts.renamed;
            status[counts.root] = Json{{"verified_files", counts.verified},
                                       {"failed_files", counts.failed},
                                       {"pending_files", counts.pending},
                                       {"state", destination_state(counts, job.request.total_files)}};
            // Where the copy stopped, for its row: the first file that failed.
            if (counts.first_failure) status[counts.root]["failed_file"] = counts.first_failure->file;
        }
        add_seals(**section, status);
    }
    return {std::move(status), renamed};
}

bool is_format_1(const Json& report) {
    if (!report.is_object()) return false;
    const auto version = report.find("format_version");
    return version != report.end() && version->is_number() && *version == engine::FORMAT_VERSION;
}

// The engine reports of both sections in snapshot order: each section itself when it is a
// report, then the reports it holds.
std::vector<const Json*> reports_to_freeze(const Json& master_report, const Json& distribution_report) {
    std::vector<const Json*> out;
    for (const Json* section : {&master_report, &distribution_report}) {
        if (is_format_1(*section)) out.push_back(section);
        if (!section->is_object()) continue;
        const auto reports = section->find("reports");
        if (reports == section->end() || !reports->is_array()) continue;
        for (const auto& report : *reports) {
            if (is_format_1(report)) out.push_back(&report);
        }
    }
    return out;
}

std::string snapshot_name(const std::string& job_id, std::size_t ordinal, const Json& report) {
    char number[24];
    std::snprintf(number, sizeof number, "%02zu", ordinal);
    const std::string digest = core::sha256_hex(core::json_canonical(report)).substr(0, SNAPSHOT_HASH_DIGITS);
    return job_id + "_" + number + "_" + digest + ".json";
}

// Two audits of one job may freeze the same report at once; both would write the same
// temporary file, and one could truncate it under the other before its rename.
std::mutex snapshot_writing;

}  // namespace

// The card may come out once nothing will read it again unless a copy has to be redone. In mode
// "master" that is once the primary copy is verified, unless the card is queued, read again or
// waiting for a retry. In mode "direct" it is once every copy was written from the card without
// a failure: the final check rereads the destinations, never the card, so asking for it or
// running it leaves the answer as it was.
bool safe_to_eject(const JobRecord& job) {
    const engine::ReportState card_state = engine::report_state(*job.master_report);
    if (job.request.mode == MODE_MASTER) {
        return card_state == engine::ReportState::verified && job.state != INGESTING && job.state != QUEUED &&
               job.state != INTERRUPTED;
    }
    if (job.request.mode != MODE_DIRECT) return false;
    if (job.state == VERIFIED) return true;
    const bool written = engine::copies_written(card_state);
    const bool checking = job.state == COPIED || job.state == PENDING_CHECK || job.state == FINAL_CHECK ||
                          (job.state == PAUSED && job.stage == STAGE_CHECK);
    return written && checking;
}

// The card may be reused only when every copy the job asked for is verified, every backup
// folder holds its manifest, and no audit since found a copy changed or gone.
bool safe_to_format(const JobRecord& job) {
    const bool audited_clean = !job.audit || job.audit->failed == 0;
    return job.state == VERIFIED && safe_to_eject(job) && unsaved_manifests(job).empty() && audited_clean;
}

namespace {

// When the job's copying began and ended, how long it took and, for a job that copied the whole
// card, at what average speed.
void add_span(Json& view, const JobRecord& job) {
    std::vector<const Json*> heads;
    for (const StoredReport* section : {&job.master_report, &job.distribution_report}) {
        for (const Json* report : reports_of(**section)) heads.push_back(report);
    }
    const reports::JobSpan span = reports::job_span(heads, job.created);
    view["started"] = span.started;
    view["finished"] = is_finished(job.state) ? span.finished : "";
    const bool timed = is_finished(job.state) && span.seconds;
    view["duration_s"] = timed ? Json(*span.seconds) : Json();
    const bool whole = job.state == VERIFIED || job.state == COPIED;
    view["average_bps"] = timed && whole && *span.seconds > 0 ? Json(job.request.total_bytes / *span.seconds) : Json();
}

}  // namespace

Json _present(const JobRecord& job) {
    const StoredRequest& request = job.request;
    auto [status, renamed] = destination_status(job);
    Json view = Json::object();
    view["id"] = job.id;
    view["created"] = job.created;
    view["updated"] = job.updated;
    view["state"] = job.state;
    view["stage"] = job.stage;
    view["detail"] = job.detail;
    view["source"] = request.source;
    view["folder"] = job.folder;
    view["mode"] = request.mode;
    view["primary"] = request.primary;
    view["destinations"] = request.destinations;
    view["selected"] = request.selected;
    view["total_files"] = request.total_files;
    view["total_bytes"] = request.total_bytes;
    view["final_check"] = request.final_check;
    view["mhl"] = request.mhl;
    view["rename_conflicts"] = request.rename_conflicts;
    view["client"] = request.client;
    view["operator"] = request.operator_name;
    view["renamed_files"] = renamed;
    view["destination_status"] = std::move(status);
    view["progress"] = job.progress;
    view["progress"]["file_index"] = job.progress.file_index;
    view["progress"]["file_total"] = job.progress.file_total;
    const bool may_eject = safe_to_eject(job);
    const bool may_format = safe_to_format(job);
    view["safe_to_eject"] = may_eject;
    view["safe_to_format"] = may_format;
    Json copies = Json::array();
    for (const JobCopy& copy : job_copies(job, view["destination_status"])) {
        copies.push_back(Json{{"root", copy.root}, {"folder", copy.folder}, {"primary", copy.primary}});
    }
    view["copies"] = std::move(copies);
    view["verdict"] = verdict(job, view["destination_status"], may_eject, may_format);
    view["cause"] = stop_cause(job);
    view["work_after_phase"] = work_after_phase(job);
    add_span(view, job);
    return view;
}

Json report_document(const JobRecord& job, const RowPage& page) {
    // Each section is read back once and moved into place: a large one is never held twice.
    const auto section = [&](const StoredReport& stored) {
        Json read = stored.page(page);
        return read.is_object() ? read : Json::object();
    };
    Json document = Json::object();
    document["job"] = _present(job);
    document["primary"] = section(job.master_report);
    document["secondary"] = section(job.distribution_report);
    return document;
}

std::vector<std::string> write_manifest_snapshots(const std::filesystem::path& data_root, const std::string& job_id,
                                                  const Json& master_report, const Json& distribution_report) {
    const std::filesystem::path folder = data_root / MANIFESTS_FOLDER;
    core::fs::make_directories(folder);
    std::vector<std::string> paths;
    std::lock_guard guard(snapshot_writing);
    std::size_t ordinal = 0;
    for (const Json* report : reports_to_freeze(master_report, distribution_report)) {
        const std::filesystem::path path = folder / snapshot_name(job_id, ++ordinal, *report);
        if (!core::fs::exists_no_follow(path)) engine::write_json_atomic(path, *report, job_id);
        paths.push_back(core::fs::native(path));
    }
    return paths;
}

}  // namespace veldan::workflow
