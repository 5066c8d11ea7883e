#include "devices/linux_holders.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/text.hpp"
#include "devices/mount_paths.hpp"

namespace veldan::devices {
namespace {

namespace fs = std::filesystem;

// The kernel marks a file removed while open with this suffix; it still holds the mount.
constexpr std::string_view DELETED_SUFFIX = " (deleted)";

bool points_inside(const fs::path& link, const std::vector<std::string>& mount_points) {
    std::error_code error;
    std::string target = fs::read_symlink(link, error).string();
    if (error) return false;
    if (target.ends_with(DELETED_SUFFIX)) target.resize(target.size() - DELETED_SUFFIX.size());
    return std::any_of(mount_points.begin(), mount_points.end(),
                       [&](const std::string& mount_point) { return lies_within(target, mount_point); });
}

bool holds_mount(const fs::path& process, const std::vector<std::string>& mount_points) {
    if (points_inside(process / "cwd", mount_points) || points_inside(process / "root", mount_points)) return true;
    std::error_code error;
    for (fs::directory_iterator it(process / "fd", error), end; !error && it != end; it.increment(error)) {
        if (points_inside(it->path(), mount_points)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> processes_using(const LinuxSystemPaths& paths, const std::vector<std::string>& mount_points) {
    std::map<long, std::string> holders;
    std::error_code error;
    for (fs::directory_iterator it(paths.proc, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        long pid = 0;
        const auto [last, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parse_error != std::errc() || last != name.data() + name.size()) continue;
        if (!holds_mount(it->path(), mount_points)) continue;
        std::ifstream comm(it->path() / "comm");
        std::string command;
        std::getline(comm, command);
        holders[pid] = core::trim(command) + " (" + name + ")";
    }
    std::vector<std::string> names;
    for (const auto& [pid, text] : holders) names.push_back(text);
    return names;
}

}  // namespace veldan::devices
