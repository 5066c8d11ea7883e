#include "devices/linux_ejection.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/text.hpp"
#include "devices/disk_identity.hpp"
#include "devices/linux_holders.hpp"
#include "devices/probing_suspension.hpp"
#include "devices/windows_ejection.hpp"

namespace veldan::devices {
namespace {

constexpr std::string_view NOT_A_MOUNTED_DRIVE =
    "Ejeção disponível apenas para cartão/unidade local montada no sistema.";
constexpr std::string_view NO_PHYSICAL_DISK = "O sistema não identificou o disco físico. Faça a ejeção manual.";
constexpr std::string_view NOT_UNMOUNTED =
    "O sistema não desmontou o volume. Use \"Remover hardware com segurança\" na bandeja do sistema.";
constexpr std::string_view DEVICE_REMOVED = "O sistema aceitou a remoção segura do dispositivo.";
constexpr std::string_view MEDIUM_EJECTED = "Mídia desmontada e ejetada pelo sistema.";

[[noreturn]] void refuse_in_use(const std::vector<std::string>& holders) {
    // Worded as the system's own vetoes: an application holds the drive, or files are open on it.
    std::string names;
    for (std::size_t i = 0; i < holders.size(); ++i) names += (i == 0 ? "" : ", ") + holders[i];
    const std::string detail = holders.empty() ? veto_text(VETO_OUTSTANDING_OPEN) : veto_text(VETO_WINDOWS_APP, names);
    throw EjectError("O sistema recusou a ejeção: " + detail +
                     ". Feche o gerenciador de arquivos, os terminais, visualizadores e editores que usam o cartão e tente "
                     "novamente.");
}

// Our own working folder on the card would keep it busy: move it to the root folder, which
// is never on a card. Failures are left to the unmount to report.
void release_own_directory(const std::string& mount_point) {
    std::error_code error;
    const std::string current = std::filesystem::current_path(error).string();
    if (!error && lies_within(current, mount_point)) std::filesystem::current_path("/", error);
}

struct DiskMount {
    MountEntry mount;
    DeviceNumber device;
};

// The mounts of every partition of the disk (or of the disk itself), deepest first so that
// a mount inside another one goes first.
std::vector<DiskMount> mounts_of_disk(const LinuxSystemPaths& paths, std::uint32_t disk) {
    std::vector<DiskMount> found;
    for (const MountEntry& mount : read_mounts(paths)) {
        if (is_network_fs(mount.fstype)) continue;
        const std::optional<DeviceNumber> device = block_device_of(paths, mount);
        const std::optional<BlockDisk> whole = device ? whole_disk(paths, *device) : std::nullopt;
        if (whole && disk_id(whole->number) == disk) found.push_back({mount, *device});
    }
    std::sort(found.begin(), found.end(), [](const DiskMount& a, const DiskMount& b) {
        return a.mount.mount_point.size() > b.mount.mount_point.size();
    });
    return found;
}

std::vector<std::string> mount_points_of(const std::vector<DiskMount>& mounts) {
    std::vector<std::string> points;
    for (const DiskMount& mount : mounts) points.push_back(mount.mount.mount_point);
    return points;
}

std::optional<BlockDisk> disk_of_mount(const LinuxSystemPaths& paths, const std::string& mount_point) {
    for (const MountEntry& mount : read_mounts(paths)) {
        if (mount.mount_point != mount_point || is_network_fs(mount.fstype)) continue;
        const std::optional<DeviceNumber> device = block_device_of(paths, mount);
        return device ? whole_disk(paths, *device) : std::nullopt;
    }
    return std::nullopt;
}

// Powering off a multi-slot reader takes the cards in its other slots with it; while one of
// them is mounted, only this card's medium is released, so no other card is torn away.
bool other_disks_mounted(const LinuxSystemPaths& paths, const DeviceIdentity& identity) {
    const std::optional<std::string> usb = usb_device_of(paths, identity.pnp_device_id);
    if (!usb) return false;
    const std::vector<BlockDisk> disks = disks_below(paths, *usb);
    return std::any_of(disks.begin(), disks.end(), [&](const BlockDisk& disk) {
        return disk_id(disk.number) != identity.disk_number && !mounts_of_disk(paths, disk_id(disk.number)).empty();
    });
}

}  // namespace

UnmountResult DirectEjection::unmount(const MountEntry& mount, DeviceNumber) {
    // No MNT_FORCE and no MNT_DETACH: a file system in use must stay whole and mounted.
    if (::umount2(mount.mount_point.c_str(), 0) == 0) return {};
    if (errno == EBUSY) return {UnmountResult::Status::busy, {}};
    return {UnmountResult::Status::failed, std::strerror(errno)};
}

bool DirectEjection::power_off(const BlockDisk& disk) {
    const LinuxSystemPaths paths = linux_system_paths();
    const std::optional<std::string> usb = usb_device_of(paths, disk.devpath);
    if (!usb) return false;
    ::sync();
    // The USB device's `remove` attribute logically disconnects it, as a power-off from the
    // desktop does. Opened without O_CREAT: a missing attribute must not become a file.
    const std::string attribute = paths.sys + *usb + "/remove";
    const int fd = ::open(attribute.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, "1", 1) == 1;
    const bool closed = ::close(fd) == 0;
    return written && closed;
}

std::string LinuxCardEjector::drive_of(const std::string& source) {
    // The mount points of the drive list, without probing sizes, labels or serials.
    std::vector<Volume> drives;
    for (const MountEntry& mount : read_mounts(linux_system_paths())) {
        if (!is_pickable(mount) || is_suspended(mount.mount_point)) continue;
        Volume drive;
        drive.root = mount.mount_point;
        drives.push_back(std::move(drive));
    }
    const std::optional<Volume> volume = volume_for_path(source, drives);
    if (!volume) throw EjectError(std::string(NOT_A_MOUNTED_DRIVE));
    return volume->root;
}

DeviceIdentity LinuxCardEjector::probe_removable_disk(const std::string& source) {
    const std::string mount_point = drive_of(source);
    const std::optional<BlockDisk> disk = disk_of_mount(linux_system_paths(), mount_point);
    if (!disk) throw EjectError(std::string(NO_PHYSICAL_DISK));
    const std::string bus = core::upper(disk->transport);
    if (!ejectable_bus(bus)) throw blocked_bus();
    return DeviceIdentity{disk_id(disk->number), bus, disk->devpath, disk->model, mount_point};
}

std::vector<std::uint32_t> LinuxCardEjector::disks_removed_with(const DeviceIdentity& identity) {
    const LinuxSystemPaths paths = linux_system_paths();
    std::vector<std::uint32_t> disks;
    if (const std::optional<std::string> usb = usb_device_of(paths, identity.pnp_device_id)) {
        for (const BlockDisk& disk : disks_below(paths, *usb)) disks.push_back(disk_id(disk.number));
    }
    if (std::find(disks.begin(), disks.end(), identity.disk_number) == disks.end()) {
        disks.push_back(identity.disk_number);
    }
    return disks;
}

EjectRequest LinuxCardEjector::request_eject(const DeviceIdentity& identity) {
    check_identity(identity);
    release_own_directory(identity.letter);
    const ProbingSuspension suspension = suspend_probing(identity.letter);
    const LinuxSystemPaths paths = linux_system_paths();

    const std::vector<DiskMount> mounts = mounts_of_disk(paths, identity.disk_number);
    // Asked before anything is unmounted, so that a card in use keeps all its partitions.
    if (std::vector<std::string> holders = processes_using(paths, mount_points_of(mounts)); !holders.empty()) {
        refuse_in_use(holders);
    }
    for (const DiskMount& mount : mounts) {
        const UnmountResult result = backend_.unmount(mount.mount, mount.device);
        if (result.status == UnmountResult::Status::busy)
            refuse_in_use(processes_using(paths, {mount.mount.mount_point}));
        if (result.status == UnmountResult::Status::failed) throw EjectError(std::string(NOT_UNMOUNTED));
    }

    const BlockDisk disk{DeviceNumber{identity.disk_number >> 20, identity.disk_number & 0xFFFFFu},
                         identity.pnp_device_id, core::lower(identity.bus_type), false, identity.model};
    EjectRequest request{"media", identity.model, identity.bus_type, "", std::string(MEDIUM_EJECTED)};
    if (!other_disks_mounted(paths, identity) && backend_.power_off(disk)) {
        request.method = "pnp";
        request.node = usb_device_of(paths, identity.pnp_device_id).value_or(identity.pnp_device_id);
        request.message = std::string(DEVICE_REMOVED);
    }
    return request;
}

bool LinuxCardEjector::drive_present(const std::string& drive) {
    const std::vector<MountEntry> mounts = read_mounts(linux_system_paths());
    return std::any_of(mounts.begin(), mounts.end(),
                       [&](const MountEntry& mount) { return mount.mount_point == drive; });
}

CardEjector& linux_card_ejector() {
    static DirectEjection direct;
    static const std::unique_ptr<EjectionBackend> udisks = udisks_ejection();
    static LinuxCardEjector ejector(udisks ? *udisks : static_cast<EjectionBackend&>(direct));
    return ejector;
}

}  // namespace veldan::devices
