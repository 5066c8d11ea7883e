#include <algorithm>
#include <system_error>

#include "core/errors.hpp"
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

struct WorkItem {
    std::size_t row;
    std::string root;
};

Path checked_path(const Path& root, const std::string& relative) {
    const auto segments = split_relative(relative);
    if (relative.starts_with("/") || std::find(segments.begin(), segments.end(), "..") != segments.end()) {
        throw BackupInputError("Caminho inseguro no relatório");
    }
    Path path = root;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // A linked folder on the way would lead the check, and the quarantine rename, out of
        // the backup folder: the copy is then not where the report says it is.
        if (i > 0 && core::fs::is_link(path)) throw BackupInputError(MISSING_COPY);
        path /= segments[i];
    }
    return path;
}

}  // namespace

Json& BackupEngine::verify_report(Json& report) {
    const std::string job_id = report.value("job_id", "");
    _job_id = job_id;

    std::vector<WorkItem> work;
    std::uint64_t to_hash = 0;
    Json& rows = report["files"];
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (const auto& [root, outcome] : rows[r]["destinations"].items()) {
            const std::string status = outcome.value("status", "");
            if (!outcome.value("error", "").empty() || status == STATUS_ERROR || status == STATUS_NOT_PROCESSED) {
                continue;
            }
            work.push_back({r, root});
            if (outcome.value("verified_sha256", "").empty()) to_hash += rows[r].value("size", std::uint64_t{0});
        }
    }
    std::uint64_t hashed = 0;

    emit("state", {{"value", "Checagem final das cópias…"}});
    Json failures = Json::array();
    std::size_t failure_count = 0;
    for (std::size_t index = 0; index < work.size(); ++index) {
        checkpoint();
        Json& row = rows[work[index].row];
        const std::string& root = work[index].root;
        Json& outcome = row["destinations"][root];
        const std::string relative = row.value("relative", "");
        const std::string shown = outcome.contains("target") ? outcome.value("target", "") : relative;
        const std::uint64_t size = row.value("size", std::uint64_t{0});
        const std::string expected = row.value("sha256", "");
        emit("file", {{"index", index + 1}, {"total", work.size()}, {"path", shown}});
        try {
            const Path copy = checked_path(root, shown);
            const auto status = core::fs::status(copy, false);
            if (status.kind != core::fs::Kind::regular) throw BackupInputError(MISSING_COPY);
            if (status.size != size) throw BackupInputError("tamanho divergente");
            if (outcome.value("verified_sha256", "").empty()) {
                const std::string digest = _hash_file(
                    copy,
                    [&](std::uint64_t n) {
                        hashed += n;
                        emit("progress", {{"done", std::min(hashed, to_hash)}, {"total", std::max<std::uint64_t>(to_hash, 1)}});
                    },
                    true);
                if (digest != expected) {
                    const Path quarantine = copy.parent_path() / (copy.filename().string() + ".veldan-divergente-" + job_id);
                    if (!core::fs::exists_no_follow(quarantine)) {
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
            emit("result", {{"file", relative},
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
            emit("result", {{"file", relative},
                            {"size", size},
                            {"root", root},
                            {"status", STATUS_ERROR},
                            {"error", text},
                            {"final_check", true}});
        }
    }

    std::int64_t verified = 0, failed = 0;
    for (const auto& row : rows) {
        for (const auto& [root, outcome] : row["destinations"].items()) {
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
    _persist(report);
    return report;
}

}  // namespace veldan::engine
