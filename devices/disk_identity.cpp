#include "devices/disk_identity.hpp"

#include <map>

#include "core/text.hpp"

namespace veldan::devices {
namespace {

std::string same_disk_as_source(const std::string& destination, std::uint32_t disk) {
    return "Origem e " + destination + " estão no disco físico " + std::to_string(disk) + ".";
}

std::string destinations_share_disk(const std::string& previous, const std::string& destination, std::uint32_t disk) {
    return "Os destinos " + previous + " e " + destination + " estão no mesmo disco físico " + std::to_string(disk) +
           ".";
}

// "E:\" for any absolute path on drive E:, however its letter is typed. A network share or a
// device path has no drive letter and gives an empty text, which no volume root equals.
std::string drive_root_of(const std::string& absolute) {
    if (absolute.size() < 2 || absolute[1] != ':') return {};
    return core::upper(std::string_view(absolute).substr(0, 2)) + "\\";
}

}  // namespace

std::optional<std::uint32_t> disk_number(std::string_view letter) {
    DrivePlatform* platform = host_drive_platform();
    return platform ? disk_number(*platform, letter) : std::nullopt;
}

std::optional<std::uint32_t> disk_number(DrivePlatform& platform, std::string_view letter) {
    std::string drive = core::upper(letter);
    while (!drive.empty() && drive.back() == ':') drive.pop_back();
    return platform.device_number("\\\\.\\" + drive + ":");
}

std::optional<std::uint32_t> disk_for_path(const std::string& path, const std::vector<Volume>& volumes) {
    DrivePlatform* platform = host_drive_platform();
    return platform ? disk_for_path(*platform, path, volumes) : std::nullopt;
}

std::optional<std::uint32_t> disk_for_path(DrivePlatform& platform, const std::string& path,
                                           const std::vector<Volume>& volumes) {
    const std::string root = drive_root_of(platform.full_path(path));
    if (root.empty()) return std::nullopt;
    for (const Volume& volume : volumes) {
        if (core::upper(volume.root) == root) return volume.physical_disk;
    }
    return std::nullopt;
}

std::vector<std::string> physical_disk_warnings(const std::string& source, const std::vector<std::string>& destinations,
                                                const std::vector<Volume>& volumes) {
    DrivePlatform* platform = host_drive_platform();
    return platform ? physical_disk_warnings(*platform, source, destinations, volumes) : std::vector<std::string>{};
}

std::vector<std::string> physical_disk_warnings(DrivePlatform& platform, const std::string& source,
                                                const std::vector<std::string>& destinations,
                                                const std::vector<Volume>& volumes) {
    std::vector<std::string> warnings;
    const std::optional<std::uint32_t> source_disk = disk_for_path(platform, source, volumes);
    // Each destination is paired with the one seen last on its disk, so three destinations on
    // one disk give two warnings, not three.
    std::map<std::uint32_t, std::string> last_on_disk;
    for (const std::string& destination : destinations) {
        const std::optional<std::uint32_t> disk = disk_for_path(platform, destination, volumes);
        if (!disk) continue;
        if (source_disk && *disk == *source_disk) warnings.push_back(same_disk_as_source(destination, *disk));
        if (auto previous = last_on_disk.find(*disk); previous != last_on_disk.end()) {
            warnings.push_back(destinations_share_disk(previous->second, destination, *disk));
        }
        last_on_disk[*disk] = destination;
    }
    return warnings;
}

}  // namespace veldan::devices
