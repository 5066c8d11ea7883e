#include "engine/source_footprint.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>

#include "core/text.hpp"

namespace veldan::engine {
namespace {

using Path = std::filesystem::path;

std::vector<std::string> names_of(const Path& path) {
    std::vector<std::string> names;
    for (const auto& part : path.lexically_normal().relative_path()) {
        if (!part.empty() && part != ".") names.push_back(part.string());
    }
    return names;
}

// Calls `visit` with every folder from the root of `path` down to `path` itself and the number
// of names it has; stops when `visit` answers true.
bool any_prefix(const Path& path, const std::function<bool(const Path&, std::size_t)>& visit) {
    const std::vector<std::string> names = names_of(path);
    Path prefix = path.root_path();
    for (std::size_t depth = 0;; ++depth) {
        if (visit(prefix, depth)) return true;
        if (depth == names.size()) return false;
        prefix /= names[depth];
    }
}

bool among(const std::vector<core::fs::Identity>& sorted, const core::fs::Identity& identity) {
    return std::binary_search(sorted.begin(), sorted.end(), identity);
}

}  // namespace

SourceFootprint::SourceFootprint(const Path& source, const core::TextList& selected) : keys_(selected) {
    const std::optional<core::fs::Identity> root = core::fs::identity(source);
    if (!root) return;
    // An item with no names at all selects the source itself.
    const bool whole = selected.empty() || keys_.contains("");
    if (whole) read_.push_back(*root);
    const bool found = !selected.empty() && walk(source, "");
    if (whole || found) {
        const std::size_t source_depth = names_of(source).size();
        any_prefix(source, [&](const Path& prefix, std::size_t depth) {
            if (depth == source_depth) return true;
            if (const auto id = core::fs::identity(prefix)) around_.push_back(*id);
            return false;
        });
    }
    std::sort(read_.begin(), read_.end());
    std::sort(around_.begin(), around_.end());
}

bool SourceFootprint::walk(const Path& folder, const std::string& key) {
    const std::optional<core::fs::Identity> id = core::fs::identity(folder);
    if (id) waypoints_.push_back({*id, key});
    bool found = false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        // Links are refused by the scan, so nothing read lies behind one.
        if (entry.is_symlink(error)) continue;
        const std::string folded = core::casefold(entry.path().filename().string());
        const std::string child = key.empty() ? folded : key + "/" + folded;
        if (keys_.contains(child)) {
            if (const auto read = core::fs::identity(entry.path())) read_.push_back(*read);
            found = true;
        }
        if (keys_.leads_below(child) && walk(entry.path(), child)) found = true;
    }
    if (found && id) around_.push_back(*id);
    return found;
}

bool SourceFootprint::holds(const Path& folder) const {
    if (read_.empty() && waypoints_.empty()) return false;
    const std::vector<std::string> names = names_of(folder);
    return any_prefix(folder, [&](const Path& prefix, std::size_t depth) {
        const auto id = core::fs::identity(prefix);
        if (!id) return false;
        if (among(read_, *id)) return true;
        for (const auto& waypoint : waypoints_) {
            if (waypoint.folder != *id) continue;
            // Placed below this folder by its names: inside a selected item when some leading part
            // of them is one.
            std::string key = waypoint.key;
            for (std::size_t i = depth; i < names.size(); ++i) {
                if (!key.empty()) key += '/';
                key += core::casefold(names[i]);
                if (keys_.contains(key)) return true;
            }
        }
        return false;
    });
}

bool SourceFootprint::lies_inside(const Path& folder) const {
    const auto target = core::fs::identity(folder);
    return target && (among(read_, *target) || among(around_, *target));
}

}  // namespace veldan::engine
