// The desktop application as the end-to-end tests start it when they need drives this machine
// does not have: VELDAN_TEST_SYSFS names a folder read in place of /sys, where a test describes
// a loop device as a USB card reader. Built for the tests only; the shipped veldan always reads
// the machine's own tables.
#include <cstdlib>

#include "desktop/app.hpp"
#include "devices/linux_system.hpp"

int main(int argc, char** argv) {
    if (const char* sys = std::getenv("VELDAN_TEST_SYSFS")) {
        veldan::devices::LinuxSystemPaths paths = veldan::devices::linux_system_paths();
        paths.sys = sys;
        veldan::devices::set_linux_system_paths(paths);
    }
    return veldan::desktop::run_app(argc, argv);
}
