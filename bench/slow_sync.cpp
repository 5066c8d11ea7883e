// Preloaded into a benchmarked command (LD_PRELOAD) to make its destination a slow disk: every
// sync of a file or of a file system returns VELDAN_SYNC_DELAY_MS milliseconds later than the
// system answered, as on a disk whose cache flush or journal commit costs that much. Syncs of
// several threads wait side by side, as concurrent syncs share one commit on a real disk.
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

std::chrono::milliseconds delay() {
    static const std::chrono::milliseconds configured = [] {
        const char* text = std::getenv("VELDAN_SYNC_DELAY_MS");
        return std::chrono::milliseconds(text ? std::atol(text) : 10);
    }();
    return configured;
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static const auto system_fsync = real<int (*)(int)>("fsync");
    const int result = system_fsync(fd);
    std::this_thread::sleep_for(delay());
    return result;
}

int fdatasync(int fd) {
    static const auto system_fdatasync = real<int (*)(int)>("fdatasync");
    const int result = system_fdatasync(fd);
    std::this_thread::sleep_for(delay());
    return result;
}

int syncfs(int fd) {
    static const auto system_syncfs = real<int (*)(int)>("syncfs");
    const int result = system_syncfs(fd);
    std::this_thread::sleep_for(delay());
    return result;
}

void sync() {
    static const auto system_sync = real<void (*)()>("sync");
    system_sync();
    std::this_thread::sleep_for(delay());
}

}
