#pragma once
// What a run reads of its source, recognised on disk: a folder reached through a bind mount, a
// second mount of the card or another spelling of its names is still the folder that is read.
// Names alone cannot tell, so the checks on placement ask this as well as comparing paths.
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs_identity.hpp"
#include "engine/selection_keys.hpp"

namespace veldan::engine {

class SourceFootprint {
public:
    // `selected` as in a request, empty for the whole source. The scan matches a selection
    // without regard to letter case, so on a disk that keeps DCIM and dcim apart both are read.
    SourceFootprint(const std::filesystem::path& source, const core::TextList& selected);

    // Whether `folder` lies inside something that is read, or is it. A folder that does not exist
    // yet is placed by its nearest existing ancestor.
    bool holds(const std::filesystem::path& folder) const;
    // Whether something that is read lies inside `folder`, or is it.
    bool lies_inside(const std::filesystem::path& folder) const;

private:
    // A folder on the way to a selected item, with its case-folded path below the source ("" for
    // the source): whatever the selection names below it is read.
    struct Waypoint {
        core::fs::Identity folder;
        std::string key;
    };

    // Lists `folder` (its key `key`) for the selected items below it; answers whether anything
    // read was found there.
    bool walk(const std::filesystem::path& folder, const std::string& key);

    SelectionKeys keys_;
    std::vector<Waypoint> waypoints_;
    // What is read: every selected item found, or the source itself. Kept sorted.
    std::vector<core::fs::Identity> read_;
    // Every folder that holds something read, up to the root. Kept sorted.
    std::vector<core::fs::Identity> around_;
};

}  // namespace veldan::engine
