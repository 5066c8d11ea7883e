#include "devices/linux_mounts.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>

namespace veldan::devices {
namespace {

// Kernel, memory and container file systems, and optical discs, which never hold a card's
// copy or a backup.
constexpr std::array<std::string_view, 27> PSEUDO_FILE_SYSTEMS = {
    "autofs",   "binfmt_misc", "bpf",        "cgroup",     "cgroup2",   "configfs", "debugfs", "devpts",  "devtmpfs",
    "efivarfs", "fusectl",     "hugetlbfs",  "iso9660",    "mqueue",    "nfsd",     "nsfs",    "overlay", "proc",
    "pstore",   "ramfs",       "rpc_pipefs", "securityfs", "selinuxfs", "squashfs", "sysfs",   "tmpfs",   "tracefs"};

constexpr std::array<std::string_view, 7> NETWORK_FILE_SYSTEMS = {"nfs",   "nfs4",       "cifs", "smb3",
                                                                  "smbfs", "fuse.sshfs", "9p"};

// Kernel and runtime trees; the desktop mounts removable media under /run/media.
constexpr std::array<std::string_view, 5> SYSTEM_TREES = {"/proc", "/sys", "/dev", "/run", "/boot"};
constexpr std::string_view DESKTOP_MEDIA = "/run/media";

bool parse_number(std::string_view text, std::uint32_t& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                           std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                       field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                                       [](char c) { return c >= '0' && c <= '7'; });
        if (octal) {
            out.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> mounts;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::vector<std::string_view> fields = fields_of(text.substr(at, end - at));
        at = end + 1;
        // id parent major:minor root mount-point options [optional...] - fstype source options
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || separator == fields.end() || std::distance(separator, fields.end()) < 3 ||
            std::distance(fields.begin(), separator) < 6) {
            continue;
        }
        const std::string_view device = fields[2];
        const std::size_t colon = device.find(':');
        MountEntry mount;
        if (colon == std::string_view::npos || !parse_number(device.substr(0, colon), mount.major) ||
            !parse_number(device.substr(colon + 1), mount.minor)) {
            continue;
        }
        mount.mount_point = unescape_mount_field(fields[4]);
        mount.fstype = unescape_mount_field(*(separator + 1));
        mount.source = unescape_mount_field(*(separator + 2));
        // A later mount at the same place covers the earlier one, which nobody can reach.
        std::erase_if(mounts, [&](const MountEntry& earlier) { return earlier.mount_point == mount.mount_point; });
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

std::vector<MountEntry> read_mounts(const LinuxSystemPaths& paths) {
    std::ifstream file(paths.proc + "/self/mountinfo", std::ios::binary);
    if (!file) return {};
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return parse_mountinfo(text);
}

bool is_network_fs(std::string_view fstype) {
    return std::find(NETWORK_FILE_SYSTEMS.begin(), NETWORK_FILE_SYSTEMS.end(), fstype) != NETWORK_FILE_SYSTEMS.end();
}

std::optional<std::string> mount_point_of(const std::vector<MountEntry>& mounts, std::string_view path) {
    const MountEntry* found = nullptr;
    for (const MountEntry& mount : mounts) {
        if (lies_within(path, mount.mount_point) && (!found || mount.mount_point.size() > found->mount_point.size())) {
            found = &mount;
        }
    }
    return found ? std::optional(found->mount_point) : std::nullopt;
}

bool is_pickable(const MountEntry& mount) {
    if (std::find(PSEUDO_FILE_SYSTEMS.begin(), PSEUDO_FILE_SYSTEMS.end(), mount.fstype) != PSEUDO_FILE_SYSTEMS.end()) {
        return false;
    }
    // Named FUSE servers are desktop and container helpers (gvfs, portals, lxcfs, snaps);
    // card file systems through FUSE show as "fuseblk" or plain "fuse".
    if (mount.fstype.starts_with("fuse.") && !is_network_fs(mount.fstype)) return false;
    if (lies_within(mount.mount_point, DESKTOP_MEDIA)) return true;
    return std::none_of(SYSTEM_TREES.begin(), SYSTEM_TREES.end(),
                        [&](std::string_view tree) { return lies_within(mount.mount_point, tree); });
}

}  // namespace veldan::devices
