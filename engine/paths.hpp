#pragma once
// Paths compared as the engine compares them, with no engine needed: whether one lies within
// another part by part, and a path's names as the disk spells them on a file system that
// ignores letter case.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace veldan::engine {

// True when `child` is `parent` or lies below it, compared part by part after normalising.
bool is_within(const std::filesystem::path& child, const std::filesystem::path& parent);
// The names of `path` once normalised, without empty and "." parts.
std::vector<std::string> path_parts(const std::filesystem::path& path);
// `path` with every existing name spelled as the disk has it. A case-insensitive card (exFAT,
// FAT) answers to "dcim/out" for its folder "DCIM/out", so containment must also compare the
// names the folders really have.
std::filesystem::path spelled_on_disk(const std::filesystem::path& path);

// The names of folders as the disk spells them, each folder read once: a selection of many
// thousand files lies in a few folders, and case-folding every name of a large folder once per
// selected file took longer than copying the files.
class DiskSpelling {
public:
    std::filesystem::path of(const std::filesystem::path& path) {
        bool exists = true;
        return of(path, exists);
    }

    // `exists` tells afterwards whether every name of `path` led somewhere.
    std::filesystem::path of(const std::filesystem::path& path, bool& exists) {
        std::filesystem::path out = path.root_path();
        exists = true;
        for (const auto& part : path.relative_path()) out /= name_in(out, part.string(), exists);
        return out;
    }

    // `name` inside `folder`, a path this spelling gave, as the disk spells it. Once a name leads
    // nowhere (links followed), `exists` stays false and the names after it are kept as given.
    std::string name_in(const std::filesystem::path& folder, std::string name, bool& exists) {
        if (exists && core::fs::status(folder / name).kind == core::fs::Kind::missing) exists = false;
        if (!exists) return name;
        const Folder& listing = read(folder);
        if (!listing.names.contains(name)) {
            const auto match = listing.by_folded.find(core::casefold(name));
            if (match != listing.by_folded.end()) name = match->second;
        }
        return name;
    }

private:
    struct Folder {
        std::set<std::string> names;
        // Case-folded name to the first entry, in the folder's own order, that has it.
        std::map<std::string, std::string> by_folded;
    };

    const Folder& read(const std::filesystem::path& path) {
        const auto known = folders_.find(path);
        if (known != folders_.end()) return known->second;
        Folder folder;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
            std::string candidate = entry.path().filename().string();
            folder.by_folded.emplace(core::casefold(candidate), candidate);
            folder.names.insert(std::move(candidate));
        }
        return folders_.emplace(path, std::move(folder)).first->second;
    }

    std::map<std::filesystem::path, Folder> folders_;
};

}  // namespace veldan::engine
