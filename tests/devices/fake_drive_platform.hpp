#pragma once
// A machine's drives as plain data, answering the drive queries the way Windows would, and
// remembering every question asked so that tests can tell which drives were touched.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devices/drive_platform.hpp"

namespace veldan::devices {

struct FakeDrive {
    DriveType type = DriveType::removable;
    std::optional<VolumeInformation> information;
    std::optional<VolumeSpace> space;
    // Empty: the device cannot be opened or refuses the device-number request.
    std::optional<std::uint32_t> device_number;
};

class FakeDrivePlatform final : public DrivePlatform {
public:
    // Keyed by upper-case letter.
    std::map<char, FakeDrive> drives;
    // The logical-drive mask; computed from `drives` unless set.
    std::optional<std::uint32_t> mask;
    std::string current_directory = "C:\\Trabalho";
    // Called at the start of each drive-type query, with the root asked about.
    std::function<void(const std::string& root)> on_drive_type;
    // Every query as "<query> <argument>", in order.
    std::vector<std::string> calls;

    std::uint32_t logical_drives() override {
        calls.push_back("logical_drives");
        if (mask) return *mask;
        std::uint32_t bits = 0;
        for (const auto& [letter, drive] : drives) bits |= std::uint32_t{1} << (letter - 'A');
        return bits;
    }

    DriveType drive_type(const std::string& root) override {
        calls.push_back("drive_type " + root);
        if (on_drive_type) on_drive_type(root);
        const FakeDrive* drive = drive_at_root(root);
        return drive ? drive->type : DriveType::no_root_directory;
    }

    std::optional<VolumeInformation> volume_information(const std::string& root) override {
        calls.push_back("volume_information " + root);
        const FakeDrive* drive = drive_at_root(root);
        return drive ? drive->information : std::nullopt;
    }

    std::optional<VolumeSpace> volume_space(const std::string& root) override {
        calls.push_back("volume_space " + root);
        const FakeDrive* drive = drive_at_root(root);
        return drive ? drive->space : std::nullopt;
    }

    // Only the exact form "\\.\X:" names a device, as with CreateFileW.
    std::optional<std::uint32_t> device_number(const std::string& device_path) override {
        calls.push_back("device_number " + device_path);
        if (device_path.size() != 6 || device_path.substr(0, 4) != "\\\\.\\" || device_path[5] != ':') {
            return std::nullopt;
        }
        auto found = drives.find(device_path[4]);
        return found == drives.end() ? std::nullopt : found->second.device_number;
    }

    // Drive-absolute and network paths stay; anything else hangs below the current folder.
    std::string full_path(const std::string& path) override {
        const auto separator = [](char c) { return c == '\\' || c == '/'; };
        if (path.size() >= 3 && path[1] == ':' && separator(path[2])) return path;
        if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return path;
        return current_directory + "\\" + path;
    }

    // The calls that name `argument` (a root or a device path).
    std::vector<std::string> calls_about(const std::string& argument) const {
        std::vector<std::string> out;
        for (const std::string& call : calls) {
            if (call.size() > argument.size() && call.compare(call.size() - argument.size(), argument.size(), argument) == 0) {
                out.push_back(call);
            }
        }
        return out;
    }

private:
    const FakeDrive* drive_at_root(const std::string& root) const {
        if (root.size() != 3 || root[1] != ':' || root[2] != '\\') return nullptr;
        auto found = drives.find(root[0]);
        return found == drives.end() ? nullptr : &found->second;
    }
};

}  // namespace veldan::devices
