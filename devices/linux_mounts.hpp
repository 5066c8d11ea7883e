#pragma once
// The mount table of this process as the kernel gives it in <proc>/self/mountinfo, and which
// of its mounts an operator could pick as a card or a backup destination.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/linux_system.hpp"
#include "devices/mount_paths.hpp"

namespace veldan::devices {

struct MountEntry {
    // The device number the kernel gives the mounted file system; 0:N for file systems
    // without a block device of their own (FUSE, network, pseudo file systems).
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string mount_point;
    std::string fstype;
    // What was mounted: a device node such as /dev/sdb1, a share, or a name.
    std::string source;

    bool operator==(const MountEntry&) const = default;
};

// The kernel writes space, tab, newline and backslash in a path as \040, \011, \012, \134.
std::string unescape_mount_field(std::string_view field);

// The mounts of a mountinfo text in table order, leaving out those hidden by a later mount
// at the same mount point. Malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The visible mounts of this process right now; empty when the table cannot be read.
std::vector<MountEntry> read_mounts(const LinuxSystemPaths& paths);

bool is_network_fs(std::string_view fstype);

// The mount point of the file system that holds the absolute, lexically normal `path`: the
// deepest of `mounts` that holds it, whatever its kind. Empty when none does.
std::optional<std::string> mount_point_of(const std::vector<MountEntry>& mounts, std::string_view path);

// Whether an operator could keep cards or backups there: not a kernel, memory or container
// file system, not the boot partitions, nothing under /proc, /sys, /dev or /run other than
// the desktop's removable media under /run/media.
bool is_pickable(const MountEntry& mount);

}  // namespace veldan::devices
