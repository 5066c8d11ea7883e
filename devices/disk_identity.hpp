#pragma once
// Which physical disk a drive or a path lives on, and the warnings shown before a job when
// the source and a destination, or two destinations, share one.
//
// Two paths are said to share a disk only when Windows gave a disk number for both. A drive
// with an unknown number is neither the same disk as another nor a different one: it takes
// no part in the warnings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/drive_platform.hpp"
#include "devices/volume.hpp"

namespace veldan::devices {

// The physical disk of drive `letter`, given as "e", "E" or "E:". Empty off Windows and
// whenever the drive cannot be opened or refuses the question.
std::optional<std::uint32_t> disk_number(std::string_view letter);
std::optional<std::uint32_t> disk_number(DrivePlatform& platform, std::string_view letter);

// The `physical_disk` of the volume in `volumes` whose root is the drive of `path`. Empty off
// Windows, for network shares and for drives not in the list.
std::optional<std::uint32_t> disk_for_path(const std::string& path, const std::vector<Volume>& volumes);
std::optional<std::uint32_t> disk_for_path(DrivePlatform& platform, const std::string& path,
                                           const std::vector<Volume>& volumes);

// The shared-disk warnings for a source and destinations, in the order the destinations
// are given; destinations appear in the texts exactly as passed. None off Windows.
std::vector<std::string> physical_disk_warnings(const std::string& source, const std::vector<std::string>& destinations,
                                                const std::vector<Volume>& volumes);
std::vector<std::string> physical_disk_warnings(DrivePlatform& platform, const std::string& source,
                                                const std::vector<std::string>& destinations,
                                                const std::vector<Volume>& volumes);

}  // namespace veldan::devices
