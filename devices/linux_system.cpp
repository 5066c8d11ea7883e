#include "devices/linux_system.hpp"

#include <mutex>

namespace veldan::devices {
namespace {

// Page calls, job preparation and ejections read the paths from their own threads.
std::mutex paths_mutex;
LinuxSystemPaths current_paths;

}  // namespace

LinuxSystemPaths linux_system_paths() {
    std::lock_guard lock(paths_mutex);
    return current_paths;
}

void set_linux_system_paths(const LinuxSystemPaths& paths) {
    std::lock_guard lock(paths_mutex);
    current_paths = paths;
}

}  // namespace veldan::devices
