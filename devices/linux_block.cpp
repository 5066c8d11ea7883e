#include "devices/linux_block.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/text.hpp"

namespace veldan::devices {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_attribute(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return core::trim(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
}

std::optional<DeviceNumber> parse_device_number(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    DeviceNumber number;
    const auto major = std::from_chars(text.data(), text.data() + colon, number.major);
    const auto minor = std::from_chars(text.data() + colon + 1, text.data() + text.size(), number.minor);
    if (major.ec != std::errc() || major.ptr != text.data() + colon || minor.ec != std::errc() ||
        minor.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

std::string device_key(DeviceNumber number) {
    return std::to_string(number.major) + ":" + std::to_string(number.minor);
}

// A sysfs folder below the root, as "/devices/..."; nothing when it lies elsewhere.
std::optional<std::string> below_root(const fs::path& root, const fs::path& folder) {
    const fs::path relative = folder.lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    return "/" + relative.generic_string();
}

std::optional<fs::path> canonical_root(const LinuxSystemPaths& paths) {
    std::error_code error;
    fs::path root = fs::canonical(paths.sys, error);
    if (error) return std::nullopt;
    return root;
}

BlockDisk disk_at(const fs::path& folder, DeviceNumber number, std::string devpath) {
    BlockDisk disk;
    disk.number = number;
    disk.transport = transport_of(devpath);
    disk.devpath = std::move(devpath);
    disk.removable = read_attribute(folder / "removable").value_or("0") == "1";
    // SCSI and USB disks name their model; SD/MMC cards give a name instead.
    std::optional<std::string> model = read_attribute(folder / "device" / "model");
    if (!model || model->empty()) model = read_attribute(folder / "device" / "name");
    disk.model = model.value_or("");
    return disk;
}

}  // namespace

std::uint32_t disk_id(DeviceNumber number) { return (number.major << 20) | (number.minor & 0xFFFFFu); }

std::optional<DeviceNumber> block_device_of(const LinuxSystemPaths& paths, const MountEntry& mount) {
    if (mount.major != 0) return DeviceNumber{mount.major, mount.minor};
    if (!mount.source.starts_with("/dev/")) return std::nullopt;
    const std::string node = paths.dev + mount.source.substr(4);
    struct stat status {};
    if (::stat(node.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return std::nullopt;
    return DeviceNumber{::major(status.st_rdev), ::minor(status.st_rdev)};
}

std::optional<std::string> device_name(const LinuxSystemPaths& paths, DeviceNumber device) {
    std::ifstream uevent(fs::path(paths.sys) / "dev" / "block" / device_key(device) / "uevent");
    for (std::string line; std::getline(uevent, line);) {
        if (line.starts_with("DEVNAME=") && line.size() > 8) return line.substr(8);
    }
    return std::nullopt;
}

std::optional<BlockDisk> whole_disk(const LinuxSystemPaths& paths, DeviceNumber device) {
    const std::optional<fs::path> root = canonical_root(paths);
    if (!root) return std::nullopt;
    std::error_code error;
    fs::path folder = fs::canonical(*root / "dev" / "block" / device_key(device), error);
    if (error) return std::nullopt;
    // A partition's folder sits inside its disk's folder.
    if (fs::exists(folder / "partition", error)) folder = folder.parent_path();
    const std::optional<std::string> devpath = below_root(*root, folder);
    const std::optional<std::string> number_text = read_attribute(folder / "dev");
    const std::optional<DeviceNumber> number = number_text ? parse_device_number(*number_text) : std::nullopt;
    if (!devpath || !number) return std::nullopt;
    return disk_at(folder, *number, *devpath);
}

std::string transport_of(std::string_view devpath) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at < devpath.size();) {
        const std::size_t end = std::min(devpath.find('/', at), devpath.size());
        if (end > at) parts.push_back(devpath.substr(at, end - at));
        at = end + 1;
    }
    const auto any_part = [&](auto test) { return std::any_of(parts.begin(), parts.end(), test); };
    const auto starts = [](std::string_view prefix) {
        return [prefix](std::string_view part) { return part.starts_with(prefix); };
    };
    if (parts.size() >= 2 && parts[0] == "devices" && parts[1] == "virtual") {
        return parts.back().starts_with("loop") ? "loop" : "virtual";
    }
    if (any_part(starts("usb"))) return "usb";
    if (any_part(starts("mmc"))) return "mmc";
    if (any_part(starts("nvme"))) return "nvme";
    if (any_part([](std::string_view part) {
            return part.size() > 3 && part.starts_with("ata") && part[3] >= '0' && part[3] <= '9';
        })) {
        return "sata";
    }
    if (any_part(starts("virtio"))) return "virtio";
    if (any_part(starts("target"))) return "scsi";
    return "";
}

std::optional<std::string> usb_device_of(const LinuxSystemPaths& paths, const std::string& devpath) {
    // The nearest folder with a vendor id is the USB device itself; the interfaces and hubs
    // around it are not what a power-off removes.
    const std::optional<fs::path> root = canonical_root(paths);
    if (!root || !devpath.starts_with('/')) return std::nullopt;
    std::error_code error;
    for (fs::path folder = (*root / devpath.substr(1)).lexically_normal(); below_root(*root, folder);
         folder = folder.parent_path()) {
        if (folder == *root) break;
        if (fs::exists(folder / "idVendor", error)) return below_root(*root, folder);
    }
    return std::nullopt;
}

std::vector<BlockDisk> disks_below(const LinuxSystemPaths& paths, const std::string& devpath) {
    std::vector<BlockDisk> disks;
    const std::optional<fs::path> root = canonical_root(paths);
    if (!root) return disks;
    std::error_code error;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(*root / "block", error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
        std::error_code resolve_error;
        const fs::path folder = fs::canonical(entry, resolve_error);
        if (resolve_error) continue;
        const std::optional<std::string> disk_path = below_root(*root, folder);
        const std::optional<std::string> number_text = read_attribute(folder / "dev");
        const std::optional<DeviceNumber> number = number_text ? parse_device_number(*number_text) : std::nullopt;
        if (!disk_path || !number || !lies_within(*disk_path, devpath)) continue;
        disks.push_back(disk_at(folder, *number, *disk_path));
    }
    return disks;
}

}  // namespace veldan::devices
