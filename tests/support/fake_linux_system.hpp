#pragma once
// A machine's kernel tables as a small folder tree: a mountinfo text under proc, block
// devices with their buses under sys, device nodes' udev links under dev. While the object
// lives, every Linux drive query of the process reads this tree instead of the real one.
#include <filesystem>
#include <string>

#include "devices/linux_block.hpp"
#include "devices/linux_system.hpp"
#include "support/temp_dir.hpp"

namespace veldan::devices {

// Points the process's Linux drive queries at `paths` for the life of the object.
class ScopedSystemPaths {
public:
    explicit ScopedSystemPaths(const LinuxSystemPaths& paths) : saved_(linux_system_paths()) {
        set_linux_system_paths(paths);
    }
    ~ScopedSystemPaths() { set_linux_system_paths(saved_); }
    ScopedSystemPaths(const ScopedSystemPaths&) = delete;
    ScopedSystemPaths& operator=(const ScopedSystemPaths&) = delete;

private:
    LinuxSystemPaths saved_;
};

class FakeLinuxSystem {
public:
    FakeLinuxSystem() = default;

    LinuxSystemPaths paths() const {
        return {(root_ / "proc").string(), (root_ / "sys").string(), (root_ / "dev").string()};
    }
    const std::filesystem::path& root() const { return root_.path(); }

    void set_mountinfo(const std::string& text) { testing::write_file(root_ / "proc/self/mountinfo", text); }

    // A whole disk at `devpath` ("/devices/.../block/sdb"), listed under sys/block and reachable
    // by its number under sys/dev/block.
    void add_disk(const std::string& devpath, DeviceNumber number, bool removable, const std::string& model = "") {
        const std::filesystem::path folder = sys_path(devpath);
        add_block(folder, number);
        testing::write_file(folder / "removable", removable ? "1\n" : "0\n");
        if (!model.empty()) testing::write_file(folder / "device/model", model + "   \n");
        link(root_ / "sys/block" / folder.filename(), folder);
    }

    // A partition `name` of the disk at `disk_devpath`.
    void add_partition(const std::string& disk_devpath, const std::string& name, DeviceNumber number) {
        const std::filesystem::path folder = sys_path(disk_devpath) / name;
        add_block(folder, number);
        testing::write_file(folder / "partition", "1\n");
    }

    // A USB device at `devpath` whose power-off removes what hangs below it.
    void add_usb_device(const std::string& devpath) {
        testing::write_file(sys_path(devpath) / "idVendor", "0bda\n");
        testing::write_file(sys_path(devpath) / "remove", "");
    }

    // The link udev keeps in dev/disk/<folder> ("by-label", "by-uuid") for the node `device`.
    void add_udev_link(const std::string& folder, const std::string& name, const std::string& device) {
        std::filesystem::create_directories(root_ / "dev/disk" / folder);
        std::filesystem::create_symlink("../../" + device, root_ / "dev/disk" / folder / name);
    }

    std::filesystem::path sys_path(const std::string& devpath) const { return root_ / "sys" / devpath.substr(1); }

private:
    void add_block(const std::filesystem::path& folder, DeviceNumber number) {
        const std::string key = std::to_string(number.major) + ":" + std::to_string(number.minor);
        testing::write_file(folder / "dev", key + "\n");
        testing::write_file(folder / "uevent", "MAJOR=" + std::to_string(number.major) +
                                                   "\nMINOR=" + std::to_string(number.minor) +
                                                   "\nDEVNAME=" + folder.filename().string() + "\nDEVTYPE=disk\n");
        link(root_ / "sys/dev/block" / key, folder);
    }

    static void link(const std::filesystem::path& at, const std::filesystem::path& target) {
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_symlink(target.lexically_relative(at.parent_path()), at);
    }

    testing::TempDir root_;
};

// A machine with no drives to list, for tests about something else than drives.
class NoDrives {
public:
    NoDrives() { system_.set_mountinfo(""); }

private:
    FakeLinuxSystem system_;
    ScopedSystemPaths paths_{system_.paths()};
};

}  // namespace veldan::devices
