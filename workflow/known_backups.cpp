// "Was this card already copied?": the source compared with the inventories of earlier finished
// jobs. A card that comes back under another drive is found by its volume serial. It only
// reads: nothing is written and no event is stored.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "devices/mount_paths.hpp"
#include "devices/probing_suspension.hpp"
#include "engine/paths.hpp"
#include "workflow/manager.hpp"
#include "workflow/prepare.hpp"
#include "workflow/states.hpp"

namespace veldan::workflow {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Status reads for all earlier jobs together, spent on the newest first; and the most files the
// walk of the source counts before it gives up.
constexpr std::size_t STATUS_BUDGET = 30000;
constexpr std::size_t WALK_LIMIT = 30000;
constexpr std::size_t SHOWN_MATCHES = 5;

Json empty_answer(const std::string& source) {
    return Json{{"matches", Json::array()}, {"new_files", nullptr}, {"source", source}};
}

// Where the job's files should be now: under the volume's new root when the same medium came
// back under another drive; as recorded otherwise. Empty when the job is about another medium.
std::optional<fs::path> base_of(const JobRecord& job, const std::optional<SourceVolumeIdentity>& now) {
    const auto& then = job.request.source_volume;
    if (!now || !now->serial || !then || !then->serial) return fs::path(job.request.source);
    if (*now->serial != *then->serial) return std::nullopt;
    const fs::path old_root = then->root.empty() ? fs::path(job.request.source).root_path() : fs::path(then->root);
    const fs::path inside = fs::path(job.request.source).lexically_relative(old_root);
    if (inside.empty() || *inside.begin() == "..") return std::nullopt;
    return inside == "." ? fs::path(now->root) : fs::path(now->root) / inside;
}

// Whether `inner` is `outer` or lies below it, by whole path components compared as the covered
// set compares paths.
bool within(const fs::path& inner, const fs::path& outer) {
    return engine::is_within(core::casefold(inner.string()), core::casefold(outer.string()));
}

// Whether the job copied this source, a folder of it or a folder around it. Every folder of one
// disk shares its serial, so without this a folder beside an earlier job's source would match it.
bool related(const fs::path& base, const fs::path& source) { return within(base, source) || within(source, base); }

// Whether the drive the text names or leads to is being ejected: a drive letter, or a mount point
// holding the path as typed (checked before anything touches the drive) or as resolved.
bool being_ejected(const std::string& text) {
    if (text.size() > 1 && text[1] == ':') return devices::is_suspended(text);
    return devices::is_suspended(devices::absolute_normal(text));
}

// The top-level folders the system keeps on a drive root, which no backup copies.
bool system_folder(const fs::path& name) {
    const std::string folded = core::casefold(name.string());
    return folded == "system volume information" || folded == "$recycle.bin";
}

// Files under `source` that no earlier backup covers; empty when the walk met more files than it
// may count. Folders and links are walked past, not counted. A folder that cannot be read (gone, a card pulled out, a dead network mount) is passed over,
// and so is the rest of one that fails half-way; the walk goes on with the others.
std::optional<std::size_t> new_files(const fs::path& source, bool drive_root,
                                     const std::unordered_set<std::string>& covered) {
    std::size_t seen = 0;
    std::size_t fresh = 0;
    // Folders still to read, each with whether it is the source itself.
    std::vector<std::pair<fs::path, bool>> pending = {{source, true}};
    while (!pending.empty()) {
        const auto [folder, top] = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        fs::directory_iterator entry(folder, fs::directory_options::skip_permission_denied, error);
        for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
            std::error_code kind_error;
            if (entry->is_symlink(kind_error)) continue;
            if (entry->is_directory(kind_error)) {
                const bool left_out = drive_root && top && system_folder(entry->path().filename());
                if (!left_out) pending.emplace_back(entry->path(), false);
                continue;
            }
            if (!entry->is_regular_file(kind_error)) continue;
            if (++seen > WALK_LIMIT) return std::nullopt;
            if (!covered.contains(core::casefold(entry->path().string()))) ++fresh;
        }
    }
    return fresh;
}

}  // namespace

Json WorkflowManager::known_backups(const std::string& given) {
    const std::string text = core::trim(given);
    if (text.empty()) return empty_answer(text);
    if (being_ejected(text)) return empty_answer(text);
    fs::path source;
    try {
        source = core::fs::resolve_existing(text);
        // A link or "~" may lead onto a drive being ejected; its folders must not be held open.
        if (being_ejected(source.string())) return empty_answer(text);
        if (core::fs::status(source).kind != core::fs::Kind::directory) return empty_answer(text);
    } catch (const std::exception&) {
        return empty_answer(text);
    }
    const std::optional<SourceVolumeIdentity> volume = _source_volume_identity(source.string());

    std::vector<JobRecord> finished;
    {
        std::lock_guard guard(lock);
        for (const auto& job : jobs) {
            if (job->state == VERIFIED || job->state == COPIED) finished.push_back(*job);
        }
    }
    std::stable_sort(finished.begin(), finished.end(),
                     [](const JobRecord& a, const JobRecord& b) { return a.created > b.created; });

    std::size_t budget = STATUS_BUDGET;
    Json matches = Json::array();
    std::unordered_set<std::string> covered;
    for (const JobRecord& job : finished) {
        const std::optional<fs::path> base = base_of(job, volume);
        if (!base || !related(*base, source)) continue;
        std::size_t present = 0;
        std::size_t changed = 0;
        for (const auto& entry : job.request.source_snapshot) {
            if (budget == 0) break;
            --budget;
            const fs::path path = *base / fs::path(entry.relative).make_preferred();
            core::fs::Status status;
            try {
                status = core::fs::status(path, false);
            } catch (const std::exception&) {
                continue;
            }
            if (status.kind == core::fs::Kind::missing) continue;
            if (status.kind == core::fs::Kind::regular && status.size == entry.size &&
                status.modified_ns == entry.mtime_ns) {
                ++present;
                covered.insert(core::casefold(path.string()));
            } else {
                ++changed;
            }
        }
        if (present == 0 && changed == 0) continue;
        Json destinations = Json::array();
        if (!job.request.primary.empty()) destinations.push_back(job.request.primary);
        for (const auto& destination : job.request.destinations) destinations.push_back(destination);
        matches.push_back(Json{{"id", job.id},
                               {"folder", job.folder},
                               {"created", job.created},
                               {"state", job.state},
                               {"files", job.request.source_snapshot.size()},
                               {"present", present},
                               {"changed", changed},
                               {"destinations", destinations}});
    }

    Json answer = empty_answer(source.string());
    if (!matches.empty()) {
        const bool drive_root = volume && fs::path(volume->root) == source;
        const auto counted = new_files(source, drive_root, covered);
        if (counted) answer["new_files"] = *counted;
        if (matches.size() > SHOWN_MATCHES) matches.erase(matches.begin() + SHOWN_MATCHES, matches.end());
    }
    answer["matches"] = matches;
    return answer;
}

}  // namespace veldan::workflow
