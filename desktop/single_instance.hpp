#pragma once
// One running program per data directory, so that a second start does not open another
// workspace on the same jobs but brings the running one forward.
//
// On Linux the lock file decides who runs, and a local socket beside it lets a later start ask
// the running one to bring its window forward. On Windows a named mutex marks the data
// directory as in use, and the later start finds the running workspace by its window title.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include "desktop/window_layout.hpp"
#else
#include "workflow/process_lock.hpp"
#endif

namespace veldan::desktop {

#ifdef _WIN32

// The name of the mutex that marks `data_dir` as in use: the same for every spelling of the
// folder's letter case, so an installed and a portable copy with their own data directories
// may run side by side while two starts on one data directory exclude each other.
std::string single_instance_name(const std::filesystem::path& data_dir);

// False when another process holds `data_dir`. Otherwise this process holds it until it ends
// (the system then lets it go, however the process ended), or runs without a lock when Windows
// would not create the mutex at all.
bool acquire_single_instance(const std::filesystem::path& data_dir);

// Restores the top-level window titled `title` and brings it to the front; false when there
// is no such window.
bool focus_existing_window(std::string_view title = WINDOW_TITLE);

#else

inline constexpr const char* FOCUS_SOCKET_NAME = "veldan.sock";

class SingleInstance {
public:
    // Nothing when another process holds `data_dir`.
    static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& data_dir);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Answers later starts from now on: `bring_forward` runs on a listener thread for each
    // request and says whether a window came forward. Without a socket (a data directory path
    // too long for one) later starts simply get no answer.
    void listen(std::function<bool()> bring_forward);
    // Stops answering (before whatever `bring_forward` uses goes away); the lock stays held.
    void stop_listening();

private:
    SingleInstance(workflow::ProcessLock lock, std::filesystem::path socket_path);
    void serve();
    void answer(int client);

    workflow::ProcessLock lock_;
    std::filesystem::path socket_path_;
    std::function<bool()> bring_forward_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// Asks the program holding `data_dir` to bring its workspace forward; true when it did so
// within `timeout`.
bool focus_existing_window(const std::filesystem::path& data_dir,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

#endif

}  // namespace veldan::desktop
