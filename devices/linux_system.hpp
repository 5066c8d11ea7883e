#pragma once
// Where the kernel's tables are read on Linux. Drive discovery and ejection read the mount
// table under `proc`, the block devices and their buses under `sys` and the device nodes and
// udev links under `dev`. Tests point these at small fake trees to show a USB reader or a
// multi-slot card reader on a machine that has none.
#include <string>

namespace veldan::devices {

struct LinuxSystemPaths {
    std::string proc = "/proc";
    std::string sys = "/sys";
    std::string dev = "/dev";

    bool operator==(const LinuxSystemPaths&) const = default;
};

// The paths every Linux drive query of this process uses; the real ones unless changed.
LinuxSystemPaths linux_system_paths();
void set_linux_system_paths(const LinuxSystemPaths& paths);

}  // namespace veldan::devices
