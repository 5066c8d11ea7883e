#include "engine/source_footprint.hpp"

#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "core/text.hpp"

namespace veldan::engine {
namespace {

using Path = std::filesystem::path;

// The names of a selected item, case-folded, with "\" taken as a separator as the scan does.
std::vector<std::string> folded_names(const std::string& item) {
    std::vector<std::string> names;
    std::string name;
    for (const char c : item + "/") {
        if (c != '/' && c != '\\') {
            name.push_back(c);
            continue;
        }
        if (!name.empty() && name != ".") names.push_back(core::casefold(name));
        name.clear();
    }
    return names;
}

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

}  // namespace

SourceFootprint::SourceFootprint(const Path& source, const std::vector<std::string>& selected) {
    const std::optional<core::fs::Identity> root = core::fs::identity(source);
    if (!root) return;
    if (selected.empty()) {
        anchors_.push_back({*root, {}});
        read_.push_back(source);
        return;
    }
    // Many files picked in one folder share its listing.
    std::map<Path, std::vector<std::pair<std::string, Path>>> listings;
    const auto listing = [&](const Path& folder) -> const std::vector<std::pair<std::string, Path>>& {
        auto [at, added] = listings.try_emplace(folder);
        if (!added) return at->second;
        // Links are refused by the scan, so nothing read lies behind one.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            if (entry.is_symlink(error)) continue;
            at->second.emplace_back(core::casefold(entry.path().filename().string()), entry.path());
        }
        return at->second;
    };
    for (const auto& item : selected) {
        const std::vector<std::string> names = folded_names(item);
        std::vector<Path> level = {source};
        for (std::size_t depth = 0; depth < names.size() && !level.empty(); ++depth) {
            std::vector<Path> next;
            for (const auto& folder : level) {
                if (const auto id = core::fs::identity(folder)) {
                    anchors_.push_back({*id, std::vector<std::string>(names.begin() + depth, names.end())});
                }
                for (const auto& [folded, path] : listing(folder)) {
                    if (folded == names[depth]) next.push_back(path);
                }
            }
            level = std::move(next);
        }
        for (const auto& found : level) {
            if (const auto id = core::fs::identity(found)) anchors_.push_back({*id, {}});
            read_.push_back(found);
        }
    }
}

bool SourceFootprint::holds(const Path& folder) const {
    if (anchors_.empty()) return false;
    const std::vector<std::string> names = names_of(folder);
    return any_prefix(folder, [&](const Path& prefix, std::size_t depth) {
        const auto id = core::fs::identity(prefix);
        if (!id) return false;
        for (const auto& anchor : anchors_) {
            if (anchor.folder != *id || anchor.rest.size() > names.size() - depth) continue;
            bool below = true;
            for (std::size_t i = 0; below && i < anchor.rest.size(); ++i) {
                below = core::casefold(names[depth + i]) == anchor.rest[i];
            }
            if (below) return true;
        }
        return false;
    });
}

bool SourceFootprint::lies_inside(const Path& folder) const {
    const auto target = core::fs::identity(folder);
    if (!target) return false;
    for (const auto& path : read_) {
        if (any_prefix(path, [&](const Path& prefix, std::size_t) { return core::fs::identity(prefix) == target; })) {
            return true;
        }
    }
    return false;
}

}  // namespace veldan::engine
