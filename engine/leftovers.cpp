// A run's leftovers: the partial files and temporary manifests that a run killed, or cut off from
// its destination, could not remove itself. They carry their run's id in their names; the run of
// the same job that comes after removes them, and never a file of another run.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "core/fs_sweep.hpp"
#include "core/ids.hpp"
#include "engine/engine.hpp"

namespace veldan::engine {
namespace {

constexpr std::size_t ID_DIGITS = 12;

bool is_run_of(std::string_view id, const std::set<std::string, std::less<>>& runs) {
    return id.size() == ID_DIGITS && runs.find(id) != runs.end();
}

// "{name}.veldan-partial-{run}" or "{name}.veldan-partial-{run}-{number}", for a run of `runs`.
bool is_partial_of(std::string_view name, const std::set<std::string, std::less<>>& runs) {
    const std::size_t mark = name.rfind(PARTIAL_MARK);
    if (mark == std::string_view::npos || mark == 0) return false;
    const std::string_view rest = name.substr(mark + PARTIAL_MARK.size());
    if (!is_run_of(rest.substr(0, ID_DIGITS), runs)) return false;
    const std::string_view number = rest.substr(std::min(rest.size(), ID_DIGITS));
    if (number.empty()) return true;
    return number.size() > 1 && number[0] == '-' &&
           std::all_of(number.begin() + 1, number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "VELDAN_REPORT.json.tmp-{run}" or "VELDAN_REPORT_{any run}.json.tmp-{run}", for a run of `runs`.
bool is_temporary_manifest_of(std::string_view name, const std::set<std::string, std::less<>>& runs) {
    constexpr std::string_view TEMPORARY = ".tmp-";
    const std::size_t tmp = name.rfind(TEMPORARY);
    if (tmp == std::string_view::npos || !is_run_of(name.substr(tmp + TEMPORARY.size()), runs)) return false;
    const std::string_view manifest = name.substr(0, tmp);
    if (manifest == REPORT_NAME) return true;
    constexpr std::string_view PREFIX = "VELDAN_REPORT_";
    constexpr std::string_view SUFFIX = ".json";
    return manifest.size() == PREFIX.size() + ID_DIGITS + SUFFIX.size() && manifest.starts_with(PREFIX) &&
           manifest.ends_with(SUFFIX) && core::is_id(manifest.substr(PREFIX.size(), ID_DIGITS));
}

std::string parent_of(const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

}  // namespace

void BackupEngine::remove_leftovers(const core::Json& report, const ReportRows& rows,
                                    const std::vector<std::string>& supersedes) {
    const auto prepared = report.find("prepared_destinations");
    if (prepared == report.end() || !prepared->is_array() || prepared->empty()) return;
    std::set<std::string, std::less<>> runs;
    for (const auto& run : supersedes) {
        if (core::is_id(run)) runs.insert(run);
    }
    if (const auto own = report.find("job_id"); own != report.end() && own->is_string() && core::is_id(own->get<std::string>())) {
        runs.insert(own->get<std::string>());
    }
    // A partial file lies beside its copy: in the folder of some file of the run.
    std::set<std::string> folders;
    rows.inventory([&](const core::Json& row) {
        const auto relative = row.find("relative");
        if (relative != row.end() && relative->is_string()) folders.insert(parent_of(relative->get<std::string>()));
    });
    for (const auto& root : *prepared) {
        if (!root.is_string()) continue;
        const Path folder = root.get<std::string>();
        core::fs::remove_files_beneath(folder, {}, [&](std::string_view name) {
            return is_temporary_manifest_of(name, runs) || is_partial_of(name, runs);
        });
        for (const auto& relative : folders) {
            if (relative.empty()) continue;
            core::fs::remove_files_beneath(folder, Path(relative),
                                           [&](std::string_view name) { return is_partial_of(name, runs); });
        }
    }
}

}  // namespace veldan::engine
