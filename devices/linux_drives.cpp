#include "devices/linux_drives.hpp"

#include <algorithm>
#include <system_error>

#include "core/fs.hpp"
#include "devices/drive_kinds.hpp"
#include "devices/linux_block.hpp"
#include "devices/linux_mounts.hpp"
#include "devices/linux_volume_tags.hpp"
#include "devices/probing_suspension.hpp"

namespace veldan::devices {
namespace {

// Free is what a copy could write, the figure the preview and the engine weigh it against.
void fill_sizes(Volume& volume) {
    try {
        const core::fs::Space space = core::fs::volume_space(volume.root);
        volume.capacity = space.total;
        volume.free = space.available;
    } catch (const std::system_error&) {
        // Both stay unknown; the drive is listed all the same.
    }
}

Volume network_volume(const MountEntry& mount) {
    Volume volume;
    volume.root = mount.mount_point;
    volume.label = std::string(NO_LABEL);
    volume.kind = std::string(KIND_REMOTE);
    return volume;
}

Volume local_volume(const LinuxSystemPaths& paths, const MountEntry& mount) {
    Volume volume;
    volume.root = mount.mount_point;
    volume.label = std::string(NO_LABEL);
    volume.kind = std::string(KIND_FIXED);
    fill_sizes(volume);
    const std::optional<DeviceNumber> device = block_device_of(paths, mount);
    if (!device) return volume;
    if (const std::optional<BlockDisk> disk = whole_disk(paths, *device)) {
        volume.physical_disk = disk_id(disk->number);
        if (disk->removable || disk->transport == "usb" || disk->transport == "mmc") {
            volume.kind = std::string(KIND_REMOVABLE);
        }
    }
    if (const std::optional<VolumeTags> tags = volume_tags(paths, *device)) {
        if (!tags->label.empty()) volume.label = tags->label;
        volume.volume_serial = serial_from_uuid(tags->uuid);
    }
    return volume;
}

}  // namespace

std::vector<Volume> linux_connected_volumes(const LinuxSystemPaths& paths) {
    std::vector<Volume> volumes;
    for (const MountEntry& mount : read_mounts(paths)) {
        if (!is_pickable(mount)) continue;
        // Tested mount by mount, so an ejection that begins half-way through is honoured for
        // the mounts not yet reached.
        if (is_suspended(mount.mount_point)) continue;
        volumes.push_back(is_network_fs(mount.fstype) ? network_volume(mount) : local_volume(paths, mount));
    }
    std::sort(volumes.begin(), volumes.end(), [](const Volume& a, const Volume& b) { return a.root < b.root; });
    return volumes;
}

std::optional<std::uint32_t> linux_disk_number(const LinuxSystemPaths& paths, const std::string& mount_point) {
    for (const MountEntry& mount : read_mounts(paths)) {
        if (mount.mount_point != mount_point || is_network_fs(mount.fstype)) continue;
        const std::optional<DeviceNumber> device = block_device_of(paths, mount);
        const std::optional<BlockDisk> disk = device ? whole_disk(paths, *device) : std::nullopt;
        return disk ? std::optional(disk_id(disk->number)) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace veldan::devices
