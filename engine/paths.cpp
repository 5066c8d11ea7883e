/*
 * Decides containment on the text of normalised paths, name by name; only the spelling lookup
 * reads the disk.
 */
#include "engine/paths.hpp"

#include <vector>

namespace veldan::engine {

std::vector<std::string> path_parts(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path.lexically_normal()) {
        // A trailing slash yields an empty last part, so "a/b/" and "a/b" give equal lists.
        if (!part.empty() && part != ".") out.push_back(part.string());
    }
    return out;
}

bool is_within(const std::filesystem::path& child, const std::filesystem::path& parent) {
    const auto child_parts = path_parts(child);
    const auto parent_parts = path_parts(parent);
    // Keeps the loop below from indexing past the end of child_parts.
    if (parent_parts.size() > child_parts.size()) return false;
    for (std::size_t i = 0; i < parent_parts.size(); ++i) {
        if (child_parts[i] != parent_parts[i]) return false;
    }
    return true;
}

// The folder cache lasts for this one call.
std::filesystem::path spelled_on_disk(const std::filesystem::path& path) { return DiskSpelling().of(path); }

}  // namespace veldan::engine
