#include <algorithm>
#include <functional>
#include <system_error>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/fs.hpp"
#include "core/time.hpp"
#include "engine/engine.hpp"
#include "engine/report.hpp"

namespace veldan::engine {
namespace {

using core::BackupInputError;
using core::Json;

constexpr std::size_t MAX_LISTED_FAILURES = 500;
constexpr const char* MISSING_COPY = "arquivo ausente no destino";
constexpr const char* UNSAFE_PATH = "Caminho inseguro no relatório";

struct WorkItem {
    std::size_t row;
    std::string key;  // the backup folder as the report names it
};

// Where a copy recorded under a backup folder's name lies now.
using FolderOf = std::function<Path(const std::string& key)>;

Path checked_path(const Path& root, const std::string& relative) {
    const auto segments = split_relative(relative);
    // A NUL would name another file at the system call than the one the report names.
    if (relative.starts_with("/") || std::find(segments.begin(), segments.end(), "..") != segments.end() ||
        relative.find('\0') != std::string::npos || root.native().find('\0') != std::string::npos) {
        throw BackupInputError(UNSAFE_PATH);
    }
    // A link on the way, the backup folder itself included, would lead the check, and the
    // quarantine rename, out of the backup folder: the copy is then not where the report says.
    Path path = root;
    for (const auto& segment : segments) {
        if (core::fs::is_link(path)) throw BackupInputError(MISSING_COPY);
        path /= segment;
    }
    return path;
}

// The check itself: every copy of `report` that did not fail before, looked for in the folder
// `folder_of` gives for its backup folder. Updates the outcomes, the state and the final-check
// record; the caller writes the results where they belong.
void check_copies(BackupEngine& engine, Json& report, const FolderOf& folder_of) {
    const std::string job_id = report.value("job_id", "");
    std::vector<WorkItem> work;
    std::uint64_t to_hash = 0;
    Json& rows = report["files"];
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (const auto& [key, outcome] : rows[r]["destinations"].items()) {
            const std::string status = outcome.value("status", "");
            if (!outcome.value("error", "").empty() || status == STATUS_ERROR || status == STATUS_NOT_PROCESSED) {
                continue;
            }
            work.push_back({r, key});
            if (outcome.value("verified_sha256", "").empty()) to_hash += rows[r].value("size", std::uint64_t{0});
        }
    }
    std::uint64_t hashed = 0;

    engine.emit("state", {{"value", "Checagem final das cópias…"}});
    Json failures = Json::array();
    std::size_t failure_count = 0;
    for (std::size_t index = 0; index < work.size(); ++index) {
        engine.checkpoint();
        Json& row = rows[work[index].row];
        Json& outcome = row["destinations"][work[index].key];
        const Path folder = folder_of(work[index].key);
        const std::string root = core::fs::native(folder);
        const std::string relative = row.value("relative", "");
        const std::string shown = outcome.contains("target") ? outcome.value("target", "") : relative;
        const std::uint64_t size = row.value("size", std::uint64_t{0});
        const std::string expected = row.value("sha256", "");
        engine.emit("file", {{"index", index + 1}, {"total", work.size()}, {"path", shown}});
        try {
            const Path copy = checked_path(folder, shown);
            const auto status = core::fs::status(copy, false);
            if (status.kind != core::fs::Kind::regular) throw BackupInputError(MISSING_COPY);
            if (status.size != size) throw BackupInputError("tamanho divergente");
            if (outcome.value("verified_sha256", "").empty()) {
                const std::string digest = engine._hash_file(
                    copy,
                    [&](std::uint64_t n) {
                        hashed += n;
                        engine.emit("progress",
                                    {{"done", std::min(hashed, to_hash)}, {"total", std::max<std::uint64_t>(to_hash, 1)}});
                    },
                    true);
                if (digest != expected) {
                    const Path quarantine = copy.parent_path() /
                                            core::name_with_suffix(copy.filename().string(), ".veldan-divergente-" + job_id);
                    // The folders on the way are looked at again: the hash took its time.
                    if (checked_path(folder, shown) == copy && !core::fs::exists_no_follow(quarantine)) {
                        try {
                            core::fs::rename_no_replace(copy, quarantine);
                        } catch (const std::system_error&) {
                        }
                    }
                    throw BackupInputError("SHA-256 divergente; cópia isolada para nova tentativa");
                }
                outcome["verified_sha256"] = digest;
                outcome["status"] = STATUS_FINAL_CHECKED;
            }
            outcome["pending_check"] = false;
            engine.emit("result", {{"file", relative},
                                   {"size", size},
                                   {"root", root},
                                   {"sha256", expected},
                                   {"status", outcome["status"]},
                                   {"error", ""},
                                   {"final_check", true}});
        } catch (const std::exception& error) {
            if (!dynamic_cast<const BackupInputError*>(&error) && !core::is_io_error(error)) throw;
            const std::string text = std::string("Checagem final: ") + error.what();
            outcome["status"] = STATUS_ERROR;
            outcome["error"] = text;
            outcome["verified_sha256"] = "";
            outcome["pending_check"] = false;
            ++failure_count;
            if (failures.size() < MAX_LISTED_FAILURES) {
                failures.push_back({{"file", shown}, {"destination", root}, {"error", text}});
            }
            engine.emit("result", {{"file", relative},
                                   {"size", size},
                                   {"root", root},
                                   {"status", STATUS_ERROR},
                                   {"error", text},
                                   {"final_check", true}});
        }
    }

    std::int64_t verified = 0, failed = 0;
    for (const auto& row : rows) {
        for (const auto& [key, outcome] : row["destinations"].items()) {
            if (outcome_verified(outcome)) ++verified;
            if (outcome_failed_in_check(outcome)) ++failed;
        }
    }
    Json& summary = report["summary"];
    if (!summary.is_object()) summary = Json::object();
    summary["verified_copies"] = verified;
    summary["failed_copies"] = failed;
    summary["pending_check"] = 0;
    // A run that never finished lacks rows for the files it did not reach; checking the copies
    // it made cannot turn it into a complete, verified backup.
    const std::string previous = report.value("state", "");
    const bool incomplete =
        previous == STATE_CANCELLED || previous == STATE_INPUT_FAILURE || previous == STATE_INTERNAL_ERROR;
    if (!incomplete) report["state"] = failed > 0 ? STATE_FAILED : STATE_VERIFIED;
    report["final_check"] = {{"at", core::timestamp()},
                             {"checked", work.size()},
                             {"failed", failure_count},
                             {"failures", failures}};
}

// The one backup folder a destination manifest records its copies under.
std::string recorded_folder(const Json& manifest) {
    std::string found;
    for (const auto& row : manifest["files"]) {
        for (const auto& [key, outcome] : row["destinations"].items()) {
            if (found.empty()) found = key;
            if (key != found) throw BackupInputError("Manifesto inválido: registra cópias de mais de uma pasta de backup.");
        }
    }
    return found;
}

}  // namespace

Json& BackupEngine::verify_report(Json& report) {
    check_report_names(report);
    _job_id = report.value("job_id", "");
    check_copies(*this, report, [](const std::string& key) { return Path(key); });
    _persist(report);
    return report;
}

Json& BackupEngine::verify_manifest(Json& manifest, const Path& manifest_file) {
    check_report_names(manifest);
    const std::string job_id = manifest.value("job_id", "");
    const std::string name = manifest_file.filename().string();
    if (name != REPORT_NAME && name != "VELDAN_REPORT_" + job_id + ".json") throw BackupInputError(MANIFEST_AWAY);
    // The manifest names the folder as it was mounted when the copies were made; the folder
    // that holds it now is the one it describes.
    if (core::fs::is_link(manifest_file)) throw BackupInputError(MANIFEST_AWAY);
    const Path folder = core::fs::resolve_existing(manifest_file.parent_path().empty() ? "." : manifest_file.parent_path().string());
    const std::string key = recorded_folder(manifest);
    _job_id = job_id;
    check_copies(*this, manifest, [&](const std::string&) { return folder; });
    // Outcomes keep the name of the folder as recorded, beside the job's lists of folders.
    manifest["summary"] = manifest_summary(manifest, key);
    try {
        write_manifest_file(folder / name, manifest, key);
    } catch (const std::system_error& error) {
        emit("warning", {{"text", manifest_not_saved(core::fs::native(folder), error)}});
    }
    return manifest;
}

}  // namespace veldan::engine
