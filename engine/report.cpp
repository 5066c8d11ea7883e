#include "engine/report.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "engine/config.hpp"
#include "engine/engine.hpp"
#include "engine/json_stream.hpp"
#include "engine/storage.hpp"
#include "reports/html.hpp"

namespace veldan::engine {
namespace {

std::string text_of(const core::Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return "";
    return found->is_string() ? found->get<std::string>() : core::json_compact(*found);
}

std::string csv_field(const std::string& value) {
    if (value.find_first_of(";\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

namespace {

// A row of a destination manifest: the row's members but its outcomes, then this folder's
// outcome alone (or the not-processed form).
core::Json manifest_row(const core::Json& row, const std::string& root) {
    core::Json reduced = core::Json::object();
    for (const auto& [member, member_value] : row.items()) {
        if (member != "destinations") reduced[member] = member_value;
    }
    core::Json outcome;
    if (row.contains("destinations") && row["destinations"].contains(root)) {
        outcome = row["destinations"][root];
    } else {
        outcome = {{"status", STATUS_NOT_PROCESSED}, {"error", "Operação interrompida antes deste destino"}};
    }
    reduced["destinations"] = core::Json{{root, std::move(outcome)}};
    return reduced;
}

}  // namespace

core::Json manifest_summary(const core::Json& report, const std::string& root) {
    return manifest_summary(report, ReportRows::in(report).files, root);
}

core::Json manifest_summary(const core::Json& report, const core::Rows& files, const std::string& root) {
    return manifest_summaries(report, files, {root}).front();
}

std::vector<core::Json> manifest_summaries(const core::Json& report, const core::Rows& files,
                                           const std::vector<std::string>& roots) {
    struct Counts {
        std::int64_t verified = 0, pending = 0, failed = 0, unprocessed = 0;
    };
    std::vector<Counts> counts(roots.size());
    files([&](const core::Json& row) {
        const auto destinations = row.find("destinations");
        for (std::size_t i = 0; i < roots.size(); ++i) {
            Counts& of = counts[i];
            const bool has = destinations != row.end() && destinations->contains(roots[i]);
            if (!has) {
                ++of.unprocessed;
                continue;
            }
            const reports::CopyOutcome copy((*destinations)[roots[i]]);
            of.verified += copy.verified();
            of.pending += copy.pending();
            of.failed += copy.status() == reports::CopyStatus::error;
            of.unprocessed += copy.not_processed();
        }
    });
    const auto total_files = report.contains("total_files") ? report["total_files"] : core::Json(0);
    std::vector<core::Json> summaries;
    for (const Counts& of : counts) {
        summaries.push_back({{"verified_copies", of.verified},
                             {"pending_check", of.pending},
                             {"failed_copies", of.failed},
                             {"unprocessed_copies", of.unprocessed},
                             {"expected_copies", total_files}});
    }
    return summaries;
}

namespace {

void write_csv_row(const core::Json& row, const std::string& root, const core::Json& outcome, const TextSink& sink) {
    sink(csv_field(text_of(row, "relative")) + ";" + csv_field(text_of(row, "size")) + ";" +
         csv_field(text_of(row, "sha256")) + ";" + csv_field(root) + ";" + csv_field(text_of(outcome, "status")) +
         ";" + csv_field(text_of(outcome, "elapsed_ms")) + ";" + csv_field(text_of(outcome, "error")) + "\r\n");
}

}  // namespace

core::Json destination_manifest(const core::Json& report, const std::string& root) {
    core::Json manifest = core::Json::object();
    for (const auto& [key, value] : report.items()) {
        if (key == "files") {
            core::Json rows = core::Json::array();
            for (const auto& row : value) rows.push_back(manifest_row(row, root));
            manifest[key] = std::move(rows);
        } else {
            manifest[key] = value;
        }
    }
    manifest["summary"] = manifest_summary(report, root);
    return manifest;
}

void write_destination_manifest(const core::Json& report, const std::string& root, const TextSink& sink) {
    write_destination_manifest(report, ReportRows::in(report), root, sink);
}

void write_destination_manifest(const core::Json& report, const ReportRows& rows, const std::string& root,
                                const TextSink& sink) {
    write_destination_manifest(report, rows, root, manifest_summary(report, rows.files, root), sink);
}

void write_destination_manifest(const core::Json& report, const ReportRows& rows, const std::string& root,
                                const core::Json& summary, const TextSink& sink) {
    PrettyObject manifest(sink, 0);
    for (const auto& [key, value] : report.items()) {
        manifest.key(key);
        if (key == "files" && value.is_array()) {
            write_pretty_rows([&](const core::RowVisitor& visit) {
                rows.files([&](const core::Json& row) { visit(manifest_row(row, root)); });
            }, sink, 1);
        } else if (const core::Rows* list = rows.of(key, value)) {
            write_pretty_rows(*list, sink, 1);
        } else {
            write_pretty(key == "summary" ? summary : value, sink, 1);
        }
    }
    if (!report.contains("summary")) {
        manifest.key("summary");
        write_pretty(summary, sink, 1);
    }
    manifest.end();
}

void write_report_csv(const core::Rows& files, const TextSink& sink) {
    sink("\xEF\xBB\xBF" "arquivo;bytes;sha256_origem;destino;resultado;tempo_ms;erro\r\n");
    files([&](const core::Json& row) {
        if (!row.contains("destinations")) return;
        for (const auto& [root, outcome] : row["destinations"].items()) write_csv_row(row, root, outcome, sink);
    });
}

std::string report_csv(const core::Json& report) {
    std::string out;
    write_report_csv(ReportRows::in(report).files, [&](std::string_view text) { out.append(text); });
    return out;
}

std::string local_report_stem(const core::Json& report) {
    std::string started = text_of(report, "started_at");
    std::replace(started.begin(), started.end(), ':', '-');
    return "backup_" + started + "_" + text_of(report, "job_id");
}

void check_report_names(const core::Json& report) {
    const std::string job_id = text_of(report, "job_id");
    if (!core::is_id(job_id)) {
        throw core::BackupInputError("Relatório inválido: identificador de job '" + job_id +
                                     "' fora da forma de 12 dígitos hexadecimais minúsculos.");
    }
    const std::string started = text_of(report, "started_at");
    if (started.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        throw core::BackupInputError("Relatório inválido: data de início '" + started +
                                     "' não pode compor o nome de um arquivo.");
    }
}

Path BackupEngine::_report_dir() {
    const Path folder = data_dir() / "relatorios";
    core::fs::make_directories(folder);
    return folder;
}

namespace {

// Writes what `write` produces to `path` through a synced temporary sibling, without holding
// the whole text in memory; into an existing folder, or one made here when `make_folder`.
void write_streamed_atomic(const Path& path, const std::string& job_id, bool make_folder,
                           const std::function<void(const TextSink&)>& write) {
    if (make_folder) core::fs::make_directories(path.parent_path());
    core::fs::write_atomic(path, path.string() + ".tmp-" + job_id, [&](core::fs::File& file) {
        core::fs::BufferedFile out(file);
        write(out.sink());
        out.flush();
    });
    // The new name must survive a power loss as well as the bytes behind it.
    core::fs::sync_directory(path.parent_path());
}

}  // namespace

void write_json_atomic(const Path& path, const core::Json& content, const std::string& job_id) {
    write_streamed_atomic(path, job_id, true, [&](const TextSink& sink) { write_pretty(content, sink); });
}

std::string manifest_not_saved(const std::string& root, const std::exception& error) {
    return "Relatório não foi salvo em " + root + ": " + error.what();
}

void write_manifest_file(const Path& path, const core::Json& report, const std::string& root) {
    write_manifest_file(path, report, ReportRows::in(report), root);
}

void write_manifest_file(const Path& path, const core::Json& report, const ReportRows& rows, const std::string& root) {
    // A folder made again here, or reached through a link, is not the folder the run checked.
    if (core::fs::is_link(path.parent_path())) core::throw_io(ELOOP, path.parent_path().string());
    write_streamed_atomic(path, text_of(report, "job_id"), false,
                          [&](const TextSink& sink) { write_destination_manifest(report, rows, root, sink); });
}

namespace {

// Finds the text of a document's top-level "job_id" while the document is parsed, keeping
// nothing else: a manifest of many thousand files would otherwise be held whole to compare
// one member.
class JobIdReader : public nlohmann::json_sax<core::Json> {
public:
    std::optional<std::string> found;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool string(string_t& text) override {
        if (at_job_id_) found = text;
        return value();
    }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        // As in a parsed document, a repeated member's last value counts.
        at_job_id_ = depth_ == 1 && name == "job_id";
        if (at_job_id_) found.reset();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value() {
        at_job_id_ = false;
        return true;
    }
    bool open() {
        at_job_id_ = false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    bool at_job_id_ = false;
};

// The job a manifest names, or nothing when it is not a whole JSON object naming one.
std::optional<std::string> manifest_job_id(const Path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    JobIdReader reader;
    try {
        if (!core::Json::sax_parse(in, &reader)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return reader.found;
}

Path job_manifest_path(const Path& root, const std::string& job_id) {
    return root / ("VELDAN_REPORT_" + job_id + ".json");
}

bool is_among(const std::optional<std::string>& job_id, const std::vector<std::string>& runs) {
    return job_id && std::find(runs.begin(), runs.end(), *job_id) != runs.end();
}

// Puts what `write` produces under the free name `path` without ever replacing a file: two runs
// finishing into one folder at the same moment both find the name free, and the one that comes
// second must not take the other's manifest away. False when something took the name first.
bool publish_new_manifest(const Path& path, const std::string& job_id, const std::function<void(const TextSink&)>& write) {
    const Path temporary = path.string() + ".tmp-" + job_id;
    core::fs::Published published;
    try {
        core::fs::File file = core::fs::File::create_truncate(temporary);
        core::fs::BufferedFile out(file);
        write(out.sink());
        out.flush();
        file.sync();
        file.close();
        published = core::fs::publish_no_replace(temporary, path);
    } catch (...) {
        core::fs::remove_quietly(temporary);
        throw;
    }
    // Linked, the temporary file is a second name of the manifest; refused, it is not needed.
    core::fs::remove_quietly(temporary);
    if (published == core::fs::Published::target_exists) return false;
    core::fs::sync_directory(path.parent_path());
    return true;
}

// Writes the manifest of the run that made `report` into backup folder `root` and returns where.
// The usual name is this run's when it is free, when it holds this run's own manifest, or when it
// holds the manifest of a run in `replaceable`; otherwise the run's manifest takes its own name.
Path write_run_manifest(const Path& root, const core::Json& report, const ReportRows& rows, const core::Json& summary,
                        const std::vector<std::string>& replaceable) {
    // A folder made again here, or reached through a link, is not the folder the run checked.
    if (core::fs::is_link(root)) core::throw_io(ELOOP, root.string());
    const std::string job_id = text_of(report, "job_id");
    const std::string key = root.string();
    const auto write = [&](const TextSink& sink) { write_destination_manifest(report, rows, key, summary, sink); };
    const Path standard = root / REPORT_NAME;
    if (!core::fs::exists_no_follow(standard)) {
        if (publish_new_manifest(standard, job_id, write)) return standard;
    } else if (const auto holder = manifest_job_id(standard); holder == job_id || is_among(holder, replaceable)) {
        write_streamed_atomic(standard, job_id, false, write);
        return standard;
    }
    const Path own = job_manifest_path(root, job_id);
    write_streamed_atomic(own, job_id, false, write);
    return own;
}

// Removes the manifests that runs in `runs` wrote under their own names, now that `kept` tells
// what the folder holds. Only a regular file whose content names that run goes: a file of the
// client's that merely has such a name stays.
void remove_replaced_manifests(const Path& root, const std::vector<std::string>& runs, const Path& kept) {
    for (const auto& run : runs) {
        if (!core::is_id(run)) continue;
        const Path path = job_manifest_path(root, run);
        if (path == kept || core::fs::status(path, false).kind != core::fs::Kind::regular) continue;
        if (manifest_job_id(path) == run) core::fs::remove_quietly(path);
    }
}

// The run went through every file: its manifests tell what each folder holds now. A run stopped
// before that (cancelled, refused, broken) knows less than the runs before it did.
bool went_through_every_file(const core::Json& report) {
    const std::string state = text_of(report, "state");
    return state == STATE_VERIFIED || state == STATE_PENDING_CHECK || state == STATE_FAILED;
}

}  // namespace

Path BackupEngine::destination_report_path(const Path& root, const std::string& job_id) {
    const Path standard = root / REPORT_NAME;
    if (!core::fs::exists_no_follow(standard) || manifest_job_id(standard) == job_id) return standard;
    return job_manifest_path(root, job_id);
}

void BackupEngine::_persist(const core::Json& report) { persist(report, ReportRows::in(report)); }

std::vector<std::string> BackupEngine::persist(const core::Json& report, const ReportRows& rows) {
    return persist_taking_over(report, rows, {});
}

void BackupEngine::persist_run(BackupReport& backup, const std::vector<std::string>& supersedes) {
    const ReportRows rows = backup.rows();
    const auto unsaved = persist_taking_over(backup.head, rows,
                                             went_through_every_file(backup.head) ? supersedes : std::vector<std::string>());
    remove_leftovers(backup.head, rows, supersedes);
    mark_unsaved_manifests(backup.head, unsaved);
}

std::vector<std::string> BackupEngine::persist_taking_over(const core::Json& report, const ReportRows& rows,
                                                           const std::vector<std::string>& replaceable) {
    const std::string job_id = text_of(report, "job_id");
    try {
        const Path folder = _report_dir();
        const std::string stem = local_report_stem(report);
        const Path json_path = folder / (stem + ".json");
        write_streamed_atomic(json_path, job_id, true,
                              [&](const TextSink& sink) { write_pretty_report(report, rows, sink); });
        emit("report", {{"path", core::fs::native(json_path)}});

        const Path csv_path = folder / (stem + ".csv");
        core::fs::File csv_file = core::fs::File::create_truncate(csv_path);
        core::fs::BufferedFile csv(csv_file);
        write_report_csv(rows.files, csv.sink());
        csv.flush();
        csv_file.close();
        emit("report_csv", {{"path", core::fs::native(csv_path)}});

        const Path html_path = folder / (stem + ".html");
        reports::write_html(html_path, report, rows.files);
        emit("report_html", {{"path", core::fs::native(html_path)}});
    } catch (const std::system_error& error) {
        emit("warning", {{"text", std::string("Não foi possível salvar o relatório local: ") + error.what()}});
    }

    std::vector<std::string> unsaved;
    if (!report.contains("prepared_destinations")) return unsaved;
    // Every folder's summary is counted in one pass over the rows.
    const auto roots = report["prepared_destinations"].get<std::vector<std::string>>();
    const auto summaries = manifest_summaries(report, rows.files, roots);
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const std::string& root = roots[i];
        try {
            const Path written = write_run_manifest(root, report, rows, summaries[i], replaceable);
            remove_replaced_manifests(root, replaceable, written);
        } catch (const std::exception& error) {
            // A folder name with a NUL names no folder at the system call.
            if (!core::is_io_error(error) && !dynamic_cast<const std::invalid_argument*>(&error)) throw;
            emit("warning", {{"text", manifest_not_saved(root, error)}});
            unsaved.push_back(root);
        }
    }
    return unsaved;
}

void mark_unsaved_manifests(core::Json& report, const std::vector<std::string>& roots) {
    report.erase(std::string(UNSAVED_MANIFESTS));
    if (!roots.empty()) report[std::string(UNSAVED_MANIFESTS)] = roots;
}

}  // namespace veldan::engine
