#include "devices/linux_volume_tags.hpp"

#include <blkid/blkid.h>

#include <charconv>
#include <filesystem>
#include <memory>

namespace veldan::devices {
namespace {

namespace fs = std::filesystem;

struct ProbeFree {
    void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};

std::optional<VolumeTags> probe_device(const std::string& node) {
    // The probe opens the device read-only and only reads the file system's header.
    std::unique_ptr<blkid_struct_probe, ProbeFree> probe(blkid_new_probe_from_filename(node.c_str()));
    if (!probe) return std::nullopt;
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
    if (blkid_do_safeprobe(probe.get()) != 0) return std::nullopt;
    VolumeTags tags;
    const char* value = nullptr;
    if (blkid_probe_lookup_value(probe.get(), "LABEL", &value, nullptr) == 0 && value) tags.label = value;
    if (blkid_probe_lookup_value(probe.get(), "UUID", &value, nullptr) == 0 && value) tags.uuid = value;
    return tags;
}

// The name of the link in `folder` that udev made for the device `name`, unescaped.
std::optional<std::string> udev_link_to(const fs::path& folder, const std::string& name) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code link_error;
        const fs::path target = fs::read_symlink(it->path(), link_error);
        if (!link_error && target.filename() == name) return unescape_udev_name(it->path().filename().string());
    }
    return std::nullopt;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<VolumeTags> volume_tags(const LinuxSystemPaths& paths, DeviceNumber device) {
    const std::optional<std::string> name = device_name(paths, device);
    if (!name) return std::nullopt;
    if (std::optional<VolumeTags> tags = probe_device(paths.dev + "/" + *name)) return tags;
    const fs::path links = fs::path(paths.dev) / "disk";
    const std::string file_name = fs::path(*name).filename().string();
    std::optional<std::string> label = udev_link_to(links / "by-label", file_name);
    std::optional<std::string> uuid = udev_link_to(links / "by-uuid", file_name);
    if (!label && !uuid) return std::nullopt;
    return VolumeTags{label.value_or(""), uuid.value_or("")};
}

std::optional<std::uint32_t> serial_from_uuid(std::string_view uuid) {
    std::string digits;
    for (char c : uuid) {
        if (c == '-') continue;
        if (hex_value(c) < 0) return std::nullopt;
        digits.push_back(c);
    }
    if (digits.size() < 8) return std::nullopt;
    // FAT and exFAT serials have 8 digits, NTFS 16 (the low half is what Windows shows);
    // for anything longer the first 8 stand for the volume.
    const std::string_view chosen =
        digits.size() == 16 ? std::string_view(digits).substr(8) : std::string_view(digits).substr(0, 8);
    std::uint32_t serial = 0;
    std::from_chars(chosen.data(), chosen.data() + chosen.size(), serial, 16);
    return serial;
}

std::string unescape_udev_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex_value(name[i + 2]) >= 0 &&
            hex_value(name[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hex_value(name[i + 2]) * 16 + hex_value(name[i + 3])));
            i += 3;
        } else {
            out.push_back(name[i]);
        }
    }
    return out;
}

}  // namespace veldan::devices
