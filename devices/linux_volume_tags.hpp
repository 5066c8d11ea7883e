#pragma once
// The label and serial a file system carries in its own header, the same ones a camera or
// Windows shows for the card.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "devices/linux_block.hpp"
#include "devices/linux_system.hpp"

namespace veldan::devices {

struct VolumeTags {
    std::string label;  // empty when the file system has none
    std::string uuid;   // as blkid writes it: "ABCD-1234" for FAT and exFAT
};

// Read from the device itself with libblkid. Only a process that may read the device gets
// an answer there; others get the copies udev keeps in <dev>/disk/by-label and by-uuid.
// Empty when neither knows the device.
std::optional<VolumeTags> volume_tags(const LinuxSystemPaths& paths, DeviceNumber device);

// The 32-bit volume serial of a file system UUID: "ABCD-1234" (FAT, exFAT) is 0xABCD1234,
// as Windows shows it; an NTFS serial of 16 hex digits gives its low 32 bits; any longer
// UUID its first 8 hex digits. Nothing for an empty or unreadable text.
std::optional<std::uint32_t> serial_from_uuid(std::string_view uuid);

// udev writes unsafe characters of a link name as \xHH (a space as \x20).
std::string unescape_udev_name(std::string_view name);

}  // namespace veldan::devices
