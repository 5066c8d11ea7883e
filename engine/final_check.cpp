#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/fs.hpp"
#include "core/time.hpp"
#include "engine/check_ahead.hpp"
#include "engine/engine.hpp"
#include "engine/histories.hpp"
#include "engine/report.hpp"
#include "reports/manifest_folder.hpp"

namespace veldan::engine {
namespace {

using core::BackupInputError;
using core::Json;

constexpr std::size_t MAX_LISTED_FAILURES = 500;
constexpr const char* MISSING_COPY = "arquivo ausente no destino";
constexpr const char* UNSAFE_PATH = "Caminho inseguro no relatório";
// Rows held while the reads of their copies are ahead.
constexpr std::size_t MAX_ROWS_WAITING = 256;


// Where a copy recorded under a backup folder's name lies now.
using FolderOf = std::function<Path(const std::string& key)>;

// The path of a copy inside its backup folder `root`, "/"-separated; refused when it could lead out.
std::string path_inside(const Path& root, const std::string& relative) {
    const auto segments = split_relative(relative);
    // A NUL would name another file at the system call than the one the report names.
    if (relative.starts_with("/") || std::find(segments.begin(), segments.end(), "..") != segments.end() ||
        relative.find('\0') != std::string::npos || root.native().find('\0') != std::string::npos) {
        throw BackupInputError(UNSAFE_PATH);
    }
    std::string joined;
    for (const auto& segment : segments) joined += (joined.empty() ? "" : "/") + segment;
    return joined;
}

// A link on the way (the backup folder itself included) or at the end, or nothing there: the copy
// is not where the report says.
bool is_absence(const std::system_error& error) {
    const int code = error.code().value();
    return code == ELOOP || code == ENOENT || code == ENOTDIR;
}

// What a copy must be before it counts: a regular file of the row's size.
void check_found(const core::fs::Status& status, std::uint64_t size) {
    if (status.kind != core::fs::Kind::regular) throw BackupInputError(MISSING_COPY);
    if (status.size != size) throw BackupInputError("tamanho divergente");
}

// The backup folders of a check, each opened once: every copy in one is reached from it without
// a link on the way.
class CheckedFolders {
public:
    explicit CheckedFolders(const FolderOf& folder_of) : folder_of_(folder_of) {}

    const core::fs::HeldFolder& of(const std::string& key) {
        auto found = folders_.find(key);
        if (found == folders_.end()) {
            Opened opened;
            try {
                opened.folder = core::fs::HeldFolder::open(folder_of_(key));
            } catch (const std::system_error& error) {
                opened.failure = is_absence(error) ? std::make_exception_ptr(BackupInputError(MISSING_COPY))
                                                   : std::current_exception();
            }
            found = folders_.emplace(key, std::move(opened)).first;
        }
        if (found->second.failure) std::rethrow_exception(found->second.failure);
        return *found->second.folder;
    }

private:
    struct Opened {
        std::optional<core::fs::HeldFolder> folder;
        std::exception_ptr failure;
    };
    const FolderOf& folder_of_;
    std::map<std::string, Opened> folders_;
};

// `step` with an absence told as the missing copy it is.
template <typename Step>
auto looking_for_copy(const Step& step) {
    try {
        return step();
    } catch (const std::system_error& error) {
        if (is_absence(error)) throw BackupInputError(MISSING_COPY);
        throw;
    }
}

// The way to a copy, taken again before it is moved aside: the hash took its time.
bool still_reached(const Path& root, const std::string& relative) {
    Path path = root;
    for (const auto& segment : split_relative(relative)) {
        if (core::fs::is_link(path)) return false;
        path /= segment;
    }
    return !core::fs::is_link(path);
}

// The outcomes of a row, or nothing for a row without them.
Json* outcomes_of(Json& row) {
    const auto found = row.find("destinations");
    return found != row.end() && found->is_object() ? &*found : nullptr;
}

// A copy the check reads again: every one that did not fail.
bool to_check(const Json& outcome) { return !reports::CopyOutcome(outcome).failed(); }

bool to_hash(const Json& outcome) { return outcome.value("verified_sha256", "").empty(); }

// How one copy of a row is checked, decided when the row comes in.
struct Planned {
    bool safe = false;
    std::string inside;  // the copy's path inside its backup folder
    std::optional<std::size_t> read;  // the read ahead of a copy to hash
};

// A row waiting for the reads of its copies.
struct WaitingRow {
    Json row;
    std::vector<Planned> copies;  // one per copy to check, in the row's order
};

// The check itself, over rows read one at a time: every copy of the report that did not fail
// before, looked for in the folder `folder_of` gives for its backup folder. Each row goes on to
// `keep` with its outcomes updated; `head`, the report without its rows, gets the state, the
// summary and the final-check record.
void check_copies(BackupEngine& engine, Json& head, const core::Rows& files, const core::RowVisitor& keep,
                  const FolderOf& folder_of) {
    const std::string job_id = head.value("job_id", "");
    std::size_t total = 0;
    std::uint64_t bytes_to_hash = 0;
    files([&](const Json& row) {
        const auto outcomes = row.find("destinations");
        if (outcomes == row.end() || !outcomes->is_object()) return;
        for (const auto& [key, outcome] : outcomes->items()) {
            if (!to_check(outcome)) continue;
            ++total;
            if (to_hash(outcome)) bytes_to_hash += row.value("size", std::uint64_t{0});
        }
    });
    std::uint64_t hashed = 0;

    engine.emit("state", {{"value", "Checagem final das cópias…"}});
    Json failures = Json::array();
    std::size_t failure_count = 0;
    std::size_t index = 0;
    std::int64_t verified = 0, failed = 0;
    // A copy verified when it was written is only looked for, not read: the record tells the
    // two apart, so that finding a copy is never taken for reading it again.
    std::size_t rehashed = 0, present_only = 0;
    CheckedFolders folders(folder_of);
    CheckAhead ahead(engine);
    const Progress progress = [&](std::uint64_t n) {
        hashed += n;
        engine.emit("progress",
                    {{"done", std::min(hashed, bytes_to_hash)}, {"total", std::max<std::uint64_t>(bytes_to_hash, 1)}});
        engine.checkpoint();
    };

    // The copies to hash are read ahead; looking for one found at its writing costs one status.
    const auto plan = [&](const Json& row, const std::string& key, const Json& outcome) {
        Planned planned;
        try {
            planned.inside = path_inside(folder_of(key), outcome.contains("target") ? outcome.value("target", "")
                                                                                    : row.value("relative", ""));
            planned.safe = true;
        } catch (const BackupInputError&) {
            return planned;
        }
        if (!to_hash(outcome)) return planned;
        const std::uint64_t size = row.value("size", std::uint64_t{0});
        const std::string inside = planned.inside;
        // Opened here, on this thread: the folder's open is not shared with the readers' work.
        std::exception_ptr unreachable;
        const core::fs::HeldFolder* folder = nullptr;
        try {
            folder = &folders.of(key);
        } catch (...) {
            unreachable = std::current_exception();
        }
        planned.read = ahead.submit(size, [&engine, folder, unreachable, inside, size](
                                              const WaitPoint& wait, const Progress& step, ContentTexts& second) {
            if (unreachable) std::rethrow_exception(unreachable);
            core::fs::File copy = looking_for_copy([&] { return folder->open_read_from_device(inside); });
            check_found(copy.status(), size);
            return engine.hash_open_for_history(std::move(copy), second, step, wait);
        });
        return planned;
    };

    const auto check = [&](Json& row, const std::string& key, Json& outcome, const Planned& planned) {
        engine.checkpoint();
        ++index;
        const Path folder = folder_of(key);
        const std::string root = core::fs::native(folder);
        const std::string relative = row.value("relative", "");
        const std::string shown = outcome.contains("target") ? outcome.value("target", "") : relative;
        const std::uint64_t size = row.value("size", std::uint64_t{0});
        const std::string expected = row.value("sha256", "");
        engine.emit("file", {{"index", index}, {"total", total}, {"path", shown}});
        try {
            if (!planned.safe) throw BackupInputError(UNSAFE_PATH);
            if (planned.read) {
                ContentTexts second;
                engine.checkpoint();
                const std::string digest = ahead.take(*planned.read, progress, second);
                ++rehashed;
                if (digest != expected) {
                    const Path copy = folder / planned.inside;
                    const Path quarantine = copy.parent_path() /
                                            core::name_with_suffix(copy.filename().string(), ".veldan-divergente-" + job_id);
                    if (still_reached(folder, planned.inside) && !core::fs::exists_no_follow(quarantine)) {
                        try {
                            core::fs::rename_no_replace(copy, quarantine);
                        } catch (const std::system_error&) {
                        }
                    }
                    throw BackupInputError("SHA-256 divergente; cópia isolada para nova tentativa");
                }
                outcome["verified_sha256"] = digest;
                outcome["status"] = STATUS_FINAL_CHECKED;
                record_content_hashes(outcome, second);
            } else {
                check_found(looking_for_copy([&] { return folders.of(key).status_inside(planned.inside); }), size);
                ++present_only;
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
    };

    std::deque<WaitingRow> waiting;
    const auto settle_oldest = [&] {
        WaitingRow& oldest = waiting.front();
        if (Json* outcomes = outcomes_of(oldest.row)) {
            std::size_t next = 0;
            for (auto& [key, outcome] : outcomes->items()) {
                if (to_check(outcome)) check(oldest.row, key, outcome, oldest.copies[next++]);
                const reports::CopyOutcome copy(outcome);
                verified += copy.verified();
                failed += copy.failed();
            }
        }
        keep(oldest.row);
        waiting.pop_front();
    };
    files([&](const Json& read) {
        WaitingRow& row = waiting.emplace_back(WaitingRow{read, {}});
        if (const Json* outcomes = outcomes_of(row.row)) {
            for (const auto& [key, outcome] : outcomes->items()) {
                if (to_check(outcome)) row.copies.push_back(plan(row.row, key, outcome));
            }
        }
        while (!waiting.empty() && (ahead.full() || waiting.size() > MAX_ROWS_WAITING)) settle_oldest();
    });
    while (!waiting.empty()) settle_oldest();

    Json& summary = head["summary"];
    if (!summary.is_object()) summary = Json::object();
    summary["verified_copies"] = verified;
    summary["failed_copies"] = failed;
    summary["pending_check"] = 0;
    // A run that never finished lacks rows for the files it did not reach; checking the copies
    // it made cannot turn it into a complete, verified backup.
    const std::string previous = head.value("state", "");
    const bool incomplete =
        previous == STATE_CANCELLED || previous == STATE_INPUT_FAILURE || previous == STATE_INTERNAL_ERROR;
    if (!incomplete) head["state"] = failed > 0 ? STATE_FAILED : STATE_VERIFIED;
    head["final_check"] = {{"at", core::timestamp()},
                           {"checked", total},
                           {"failed", failure_count},
                           {"failures", failures},
                           {"rehashed", rehashed},
                           {"present_only", present_only}};
}

// check_copies on a report whole in memory, its rows updated in place.
void check_copies(BackupEngine& engine, Json& report, const FolderOf& folder_of) {
    // The rows are taken out first: the members the check adds may move the report's others.
    const Json rows = std::exchange(report["files"], Json::array());
    Json checked = Json::array();
    check_copies(engine, report, core::rows_in(rows), [&](const Json& row) { checked.push_back(row); }, folder_of);
    report["files"] = std::move(checked);
}

}  // namespace

Json& BackupEngine::verify_report(Json& report) {
    const ReportRows rows = ReportRows::in(report);
    Json head = report;
    for (const char* list : {"files", "inventory"}) {
        if (head.contains(list) && head[list].is_array()) head[list] = Json::array();
    }
    report = verify_report(std::move(head), rows).whole();
    return report;
}

BackupReport BackupEngine::verify_report(Json head, const ReportRows& rows) {
    check_report_names(head);
    set_job_id(head.value("job_id", ""));
    const SourceHistory source = checked_source_history(head);
    set_history_formats(engine::history_formats(head));
    // The checked rows wait in the reports folder, as a run's do.
    Path folder;
    try {
        folder = _report_dir();
    } catch (const std::exception&) {
        // Without a reports folder the rows wait in memory.
    }
    BackupReport checked{Json(), std::make_shared<RowFile>(folder), std::make_shared<RowFile>(folder)};
    check_copies(*this, head, rows.files, [&](const Json& row) { checked.files->append(row); },
                 [](const std::string& key) { return Path(key); });
    if (rows.inventory) rows.inventory([&](const Json& row) { checked.inventory->append(row); });
    write_histories(*this, head, checked.files->rows(), reports::PROCESS_IN_PLACE, source, {});
    checked.head = std::move(head);
    const auto unsaved = persist(checked.head, checked.rows());
    mark_unsaved_manifests(checked.head, unsaved);
    return checked;
}

Json& BackupEngine::verify_manifest(Json& manifest, const Path& manifest_file) {
    check_report_names(manifest);
    // The manifest names the folder as it was mounted when the copies were made; the folder
    // that holds it now is the one it describes.
    const auto place = reports::manifest_folder(manifest, manifest_file);
    if (!place) throw BackupInputError(reports::MANIFEST_AWAY);
    const Path& folder = place->folder;
    const std::string& key = place->recorded;
    const std::string name = manifest_file.filename().string();
    set_job_id(manifest.value("job_id", ""));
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
