#pragma once
// Which physical disk a drive or a path lives on, and the warnings shown before a job when
// the source and a destination, or two destinations, share one.
//
// Two paths are said to share a disk only when the system gave a disk number for both. A
// drive with an unknown number is neither the same disk as another nor a different one: it
// takes no part in the warnings.
//
// A volume rooted at a letter ("E:") holds the paths on that drive letter, as Windows
// resolves them. A volume rooted at a mount point ("/media/card") holds the paths below it;
// of several, the deepest mount point wins, and a relative path counts from the current
// folder. A path on a file system mounted deeper that the list leaves out (a tmpfs, a card
// being ejected) lies on no volume, and so on no known disk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/drive_platform.hpp"
#include "devices/volume.hpp"

namespace veldan::devices {

// The physical disk of a drive: a letter given as "e", "E" or "E:" on Windows, a mount point
// on Linux. Empty whenever the drive cannot be found or refuses the question.
std::optional<std::uint32_t> disk_number(std::string_view drive);
std::optional<std::uint32_t> disk_number(DrivePlatform& platform, std::string_view letter);

// The volume in `volumes` that holds `path`; empty for network shares reached by name and
// for drives not in the list.
std::optional<Volume> volume_for_path(const std::string& path, const std::vector<Volume>& volumes);
std::optional<Volume> volume_for_path(DrivePlatform& platform, const std::string& path,
                                      const std::vector<Volume>& volumes);

// The `physical_disk` of the volume that holds `path`; empty when there is none.
std::optional<std::uint32_t> disk_for_path(const std::string& path, const std::vector<Volume>& volumes);
std::optional<std::uint32_t> disk_for_path(DrivePlatform& platform, const std::string& path,
                                           const std::vector<Volume>& volumes);

// The shared-disk warnings for a source and destinations, in the order the destinations
// are given; destinations appear in the texts exactly as passed.
std::vector<std::string> physical_disk_warnings(const std::string& source, const std::vector<std::string>& destinations,
                                                const std::vector<Volume>& volumes);
std::vector<std::string> physical_disk_warnings(DrivePlatform& platform, const std::string& source,
                                                const std::vector<std::string>& destinations,
                                                const std::vector<Volume>& volumes);

}  // namespace veldan::devices
