#pragma once
// What a run reads of its source, recognised on disk: a folder reached through a bind mount, a
// second mount of the card or another spelling of its names is still the folder that is read.
// Names alone cannot tell, so the checks on placement ask this as well as comparing paths.
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs_identity.hpp"

namespace veldan::engine {

class SourceFootprint {
public:
    // `selected` as in a request, empty for the whole source. The scan matches a selection
    // without regard to letter case, so on a disk that keeps DCIM and dcim apart both are read.
    SourceFootprint(const std::filesystem::path& source, const std::vector<std::string>& selected);

    // Whether `folder` lies inside something that is read, or is it. A folder that does not exist
    // yet is placed by its nearest existing ancestor.
    bool holds(const std::filesystem::path& folder) const;
    // Whether something that is read lies inside `folder`, or is it.
    bool lies_inside(const std::filesystem::path& folder) const;

private:
    // A folder on the way to what is read, with the case-folded names still to go below it; no
    // names when everything below it is read.
    struct Anchor {
        core::fs::Identity folder;
        std::vector<std::string> rest;
    };
    std::vector<Anchor> anchors_;
    std::vector<std::filesystem::path> read_;
};

}  // namespace veldan::engine
