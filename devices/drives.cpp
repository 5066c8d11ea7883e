#include "devices/drives.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "devices/disk_identity.hpp"
#include "devices/drive_kinds.hpp"
#include "devices/probing_suspension.hpp"
#ifndef _WIN32
#include "devices/linux_drives.hpp"
#endif

namespace veldan::devices {
namespace {

// The kind text of a drive worth listing; nothing for CD-ROMs, RAM disks and drives Windows
// cannot classify, which never hold a card or a backup.
std::optional<std::string_view> kind_of(DriveType type) {
    switch (type) {
        case DriveType::removable:
            return KIND_REMOVABLE;
        case DriveType::fixed:
            return KIND_FIXED;
        case DriveType::remote:
            return KIND_REMOTE;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::vector<Volume> connected_volumes() {
#ifdef _WIN32
    return connected_volumes(*host_drive_platform());
#else
    return linux_connected_volumes(linux_system_paths());
#endif
}

std::vector<Volume> connected_volumes(DrivePlatform& platform) {
    std::vector<Volume> volumes;
    const std::uint32_t mask = platform.logical_drives();
    for (int index = 0; index < 26; ++index) {
        if ((mask & (std::uint32_t{1} << index)) == 0) continue;
        const std::string letter(1, static_cast<char>('A' + index));
        // Asked letter by letter, so an ejection that begins half-way through is honoured for
        // the letters not yet reached.
        if (is_suspended(letter)) continue;
        const std::string root = letter + ":\\";
        const DriveType type = platform.drive_type(root);
        const std::optional<std::string_view> kind = kind_of(type);
        if (!kind) continue;

        const std::optional<VolumeInformation> information = platform.volume_information(root);
        const std::optional<VolumeSpace> space = platform.volume_space(root);
        Volume volume;
        volume.root = root;
        volume.label = information && !information->label.empty() ? information->label : std::string(NO_LABEL);
        volume.kind = std::string(*kind);
        if (space) {
            volume.capacity = space->total;
            volume.free = space->free;
        }
        // A network share has no local disk, so no handle is opened on it.
        if (type != DriveType::remote) volume.physical_disk = disk_number(platform, letter);
        if (information) volume.volume_serial = information->serial;
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

}  // namespace veldan::devices
