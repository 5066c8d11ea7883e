#include "desktop/file_selection.hpp"

#include <filesystem>
#include <iterator>
#include <stdexcept>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace veldan::desktop {

namespace {

using Path = std::filesystem::path;

// Windows paths ignore letter case; elsewhere two folders that differ only in case are two
// folders, and treating them as one would select files that are not the ones chosen.
bool same_component(const Path& a, const Path& b) {
#ifdef _WIN32
    return core::casefold(a.string()) == core::casefold(b.string());
#else
    return a == b;
#endif
}

// The components of `root` that `folder` shares with it from the start.
Path common_prefix(const Path& root, const Path& folder) {
    Path common;
    auto a = root.begin();
    auto b = folder.begin();
    for (; a != root.end() && b != folder.end() && same_component(*a, *b); ++a, ++b) common /= *a;
    return common;
}

}  // namespace

core::Json file_selection(const std::vector<std::string>& chosen) {
    core::Json result = core::Json::object();
    result["root"] = "";
    result["selected"] = core::Json::array();
    if (chosen.empty()) return result;

    std::vector<Path> files;
    for (const auto& path : chosen) files.push_back(core::fs::resolve_existing(path));
    Path root = files.front().parent_path();
    for (const auto& file : files) root = common_prefix(root, file.parent_path());
    if (root.empty() || !root.has_root_directory()) throw std::runtime_error(NO_COMMON_FOLDER_MESSAGE);

    result["root"] = core::fs::native(root);
    for (const auto& file : files) {
        // Relative by component count: with letters compared loosely the spellings may differ.
        Path relative;
        auto part = file.begin();
        std::advance(part, std::distance(root.begin(), root.end()));
        for (; part != file.end(); ++part) relative /= *part;
        result["selected"].push_back(relative.generic_string());
    }
    return result;
}

}  // namespace veldan::desktop
