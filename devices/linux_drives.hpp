#pragma once
// The drive list on Linux: the mounted file systems an operator can pick, each with its mount
// point in the part of the drive root.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/linux_system.hpp"
#include "devices/volume.hpp"

namespace veldan::devices {

// Local and network mounts ordered by mount point, probed afresh on every call; mounts whose
// probing is suspended are left out without being touched. Network mounts get no sizes: a
// size query on a share whose server is gone can block for good, and the drive list must
// never hang.
std::vector<Volume> linux_connected_volumes(const LinuxSystemPaths& paths);

// The physical disk of the file system mounted exactly at `mount_point`.
std::optional<std::uint32_t> linux_disk_number(const LinuxSystemPaths& paths, const std::string& mount_point);

}  // namespace veldan::devices
