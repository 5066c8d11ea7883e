#include "devices/disk_identity.hpp"

#include <map>

#include "core/text.hpp"
#include "devices/drive_kinds.hpp"
#include "devices/mount_paths.hpp"
#ifndef _WIN32
#include "devices/linux_drives.hpp"
#include "devices/linux_mounts.hpp"
#endif

namespace veldan::devices {
namespace {

bool is_mount_point_root(const Volume& volume) { return volume.root.starts_with('/'); }

// The disk as the operator knows it. Windows numbers its physical disks 0, 1, 2 as its own
// tools show them; elsewhere the number is the system's device code, which tells nobody
// anything, and the disk is named by the label and mount point of its file system.
std::string disk_name(const Volume& volume) {
    if (!is_mount_point_root(volume)) return "disco físico " + std::to_string(*volume.physical_disk);
    const bool labelled = !volume.label.empty() && volume.label != NO_LABEL;
    return "disco " + (labelled ? volume.label + " (" + volume.root + ")" : "de " + volume.root);
}

std::string same_disk_as_source(const std::string& destination, const Volume& disk) {
    return "Origem e " + destination + " estão no " + disk_name(disk) + ".";
}

std::string destinations_share_disk(const std::string& previous, const std::string& destination, const Volume& disk) {
    return "Os destinos " + previous + " e " + destination + " estão no mesmo " + disk_name(disk) + ".";
}

// "E:\" for any absolute path on drive E:, however its letter is typed. A network share or a
// device path has no drive letter and gives an empty text, which no volume root equals.
std::string drive_root_of(const std::string& absolute) {
    if (absolute.size() < 2 || absolute[1] != ':') return {};
    return core::upper(std::string_view(absolute).substr(0, 2)) + "\\";
}

// Whether a file system the list leaves out (a tmpfs, a system mount, a card being ejected) is
// mounted below `root` and holds `absolute`: the path then lies on that one, not on `root`.
bool on_unlisted_mount_below(const std::string& absolute, const std::string& root) {
#ifdef _WIN32
    (void)absolute;
    (void)root;
    return false;
#else
    const std::optional<std::string> mount = mount_point_of(read_mounts(linux_system_paths()), absolute);
    return mount && mount->size() > root.size() && lies_within(*mount, root);
#endif
}

// The deepest mount point that holds the path: a card mounted at /media/card lies inside the
// volume "/", but it is its own volume. A path on a file system that is not listed has no
// volume: it must not borrow the disk of the mount around it.
const Volume* volume_by_mount_point(const std::string& path, const std::vector<Volume>& volumes) {
    const Volume* found = nullptr;
    std::string absolute;
    for (const Volume& volume : volumes) {
        if (!is_mount_point_root(volume)) continue;
        if (absolute.empty()) absolute = absolute_normal(path);
        if (lies_within(absolute, volume.root) && (!found || volume.root.size() > found->root.size())) found = &volume;
    }
    if (found && on_unlisted_mount_below(absolute, found->root)) return nullptr;
    return found;
}

const Volume* volume_by_letter(DrivePlatform& platform, const std::string& path, const std::vector<Volume>& volumes) {
    const std::string root = drive_root_of(platform.full_path(path));
    if (root.empty()) return nullptr;
    for (const Volume& volume : volumes) {
        if (core::upper(volume.root) == root) return &volume;
    }
    return nullptr;
}

const Volume* find_volume(DrivePlatform* platform, const std::string& path, const std::vector<Volume>& volumes) {
    if (const Volume* volume = volume_by_mount_point(path, volumes)) return volume;
    return platform ? volume_by_letter(*platform, path, volumes) : nullptr;
}

std::optional<std::uint32_t> disk_of(DrivePlatform* platform, const std::string& path,
                                     const std::vector<Volume>& volumes) {
    const Volume* volume = find_volume(platform, path, volumes);
    return volume ? volume->physical_disk : std::nullopt;
}

std::vector<std::string> warnings_of(DrivePlatform* platform, const std::string& source,
                                     const std::vector<std::string>& destinations, const std::vector<Volume>& volumes) {
    std::vector<std::string> warnings;
    const std::optional<std::uint32_t> source_disk = disk_of(platform, source, volumes);
    // Each destination is paired with the one seen last on its disk, so three destinations on
    // one disk give two warnings, not three.
    std::map<std::uint32_t, std::string> last_on_disk;
    for (const std::string& destination : destinations) {
        const Volume* volume = find_volume(platform, destination, volumes);
        if (!volume || !volume->physical_disk) continue;
        const std::uint32_t disk = *volume->physical_disk;
        if (source_disk && disk == *source_disk) warnings.push_back(same_disk_as_source(destination, *volume));
        if (auto previous = last_on_disk.find(disk); previous != last_on_disk.end()) {
            warnings.push_back(destinations_share_disk(previous->second, destination, *volume));
        }
        last_on_disk[disk] = destination;
    }
    return warnings;
}

}  // namespace

std::optional<std::uint32_t> disk_number(std::string_view drive) {
#ifndef _WIN32
    if (drive.starts_with('/')) return linux_disk_number(linux_system_paths(), std::string(drive));
#endif
    DrivePlatform* platform = host_drive_platform();
    return platform ? disk_number(*platform, drive) : std::nullopt;
}

std::optional<std::uint32_t> disk_number(DrivePlatform& platform, std::string_view letter) {
    std::string drive = core::upper(letter);
    while (!drive.empty() && drive.back() == ':') drive.pop_back();
    return platform.device_number("\\\\.\\" + drive + ":");
}

std::optional<Volume> volume_for_path(const std::string& path, const std::vector<Volume>& volumes) {
    const Volume* volume = find_volume(host_drive_platform(), path, volumes);
    return volume ? std::optional(*volume) : std::nullopt;
}

std::optional<Volume> volume_for_path(DrivePlatform& platform, const std::string& path,
                                      const std::vector<Volume>& volumes) {
    const Volume* volume = find_volume(&platform, path, volumes);
    return volume ? std::optional(*volume) : std::nullopt;
}

std::optional<std::uint32_t> disk_for_path(const std::string& path, const std::vector<Volume>& volumes) {
    return disk_of(host_drive_platform(), path, volumes);
}

std::optional<std::uint32_t> disk_for_path(DrivePlatform& platform, const std::string& path,
                                           const std::vector<Volume>& volumes) {
    return disk_of(&platform, path, volumes);
}

std::vector<std::string> physical_disk_warnings(const std::string& source, const std::vector<std::string>& destinations,
                                                const std::vector<Volume>& volumes) {
    return warnings_of(host_drive_platform(), source, destinations, volumes);
}

std::vector<std::string> physical_disk_warnings(DrivePlatform& platform, const std::string& source,
                                                const std::vector<std::string>& destinations,
                                                const std::vector<Volume>& volumes) {
    return warnings_of(&platform, source, destinations, volumes);
}

}  // namespace veldan::devices
