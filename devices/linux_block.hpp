#pragma once
// The block devices behind mounts, read from sysfs: which whole disk a mounted file system
// lives on, how that disk is attached (USB, SD/MMC, SATA, NVMe...) and which other disks go
// away with it when its USB device is powered off.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/linux_mounts.hpp"
#include "devices/linux_system.hpp"

namespace veldan::devices {

struct DeviceNumber {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;

    bool operator==(const DeviceNumber&) const = default;
};

struct BlockDisk {
    DeviceNumber number;
    // The disk's device below the sysfs root, as udev names it: "/devices/.../block/sdb".
    std::string devpath;
    // "usb", "mmc", "nvme", "sata", "virtio", "loop", "virtual", "scsi"; empty when unknown.
    std::string transport;
    bool removable = false;
    std::string model;

    bool operator==(const BlockDisk&) const = default;
};

// The kernel's own 32-bit form of a device number (12 bits of major, 20 of minor): the
// number the drive list shows as a volume's physical disk.
std::uint32_t disk_id(DeviceNumber number);

// The block device holding a mounted file system. FUSE and some other file systems mount
// under a number of their own (0:N); their device is then the node named as the source.
std::optional<DeviceNumber> block_device_of(const LinuxSystemPaths& paths, const MountEntry& mount);

// The name of a block device's node under <dev> (from its uevent), such as "sdb1".
std::optional<std::string> device_name(const LinuxSystemPaths& paths, DeviceNumber device);

// The whole disk that holds a block device: the device itself or the disk of a partition.
std::optional<BlockDisk> whole_disk(const LinuxSystemPaths& paths, DeviceNumber device);

// How a disk is attached, read from the devices its sysfs path passes through.
std::string transport_of(std::string_view devpath);

// The USB device (below the sysfs root) that a disk hangs from, if any: the device whose
// power-off takes the disk away.
std::optional<std::string> usb_device_of(const LinuxSystemPaths& paths, const std::string& devpath);

// Every whole disk whose device lies below `devpath`, in sysfs order.
std::vector<BlockDisk> disks_below(const LinuxSystemPaths& paths, const std::string& devpath);

}  // namespace veldan::devices
