#pragma once
// Safe ejection on Linux. A card is ejected by unmounting, without force, every file system
// of its disk and then powering the device off, through udisks2 when the system bus has it
// (the desktop case, no root needed) or directly when this process may (root). Nothing is
// unmounted while any process still uses the card: the operator is told which ones.
#include <memory>
#include <string>

#include "devices/card_ejector.hpp"
#include "devices/linux_block.hpp"
#include "devices/linux_mounts.hpp"

namespace veldan::devices {

struct UnmountResult {
    enum class Status { unmounted, busy, failed };
    Status status = Status::unmounted;
    std::string detail;  // the system's reason when it failed
};

// The two steps that differ between udisks2 and doing it ourselves.
class EjectionBackend {
public:
    virtual ~EjectionBackend() = default;
    // Unmounts `mount` (on block device `device`) and never forces: a busy file system
    // stays mounted and answers busy.
    virtual UnmountResult unmount(const MountEntry& mount, DeviceNumber device) = 0;
    // Powers off `disk` with the USB device it hangs from; false when the system cannot
    // (a built-in SD slot, or the power-off was refused), the medium is then only unmounted.
    virtual bool power_off(const BlockDisk& disk) = 0;
};

// umount2 without flags, then the USB device's own `remove` attribute under <sys>.
class DirectEjection final : public EjectionBackend {
public:
    UnmountResult unmount(const MountEntry& mount, DeviceNumber device) override;
    bool power_off(const BlockDisk& disk) override;
};

// udisks2 over the system D-Bus; null when udisks2 does not answer there.
std::unique_ptr<EjectionBackend> udisks_ejection();

class LinuxCardEjector final : public CardEjector {
public:
    explicit LinuxCardEjector(EjectionBackend& backend) : backend_(backend) {}

    bool names_windows() const override { return false; }
    // The mount point of the listed volume that holds `source`.
    std::string drive_of(const std::string& source) override;
    std::string drive_name(const std::string& drive) override { return drive; }
    DeviceIdentity probe_removable_disk(const std::string& source) override;
    std::vector<std::uint32_t> disks_removed_with(const DeviceIdentity& identity) override;
    EjectRequest request_eject(const DeviceIdentity& identity) override;
    // Whether the mount point is still mounted; its empty folder often stays behind.
    bool drive_present(const std::string& drive) override;

private:
    EjectionBackend& backend_;
};

// This machine's ejector; whether udisks2 answers is decided once, on first use.
CardEjector& linux_card_ejector();

}  // namespace veldan::devices
