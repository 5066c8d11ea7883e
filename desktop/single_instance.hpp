#pragma once
// One running program per data directory. The lock file decides who runs; a local socket
// beside it lets a later start ask the running one to bring its window forward instead of
// opening a second workspace on the same jobs.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "workflow/process_lock.hpp"

namespace veldan::desktop {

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

}  // namespace veldan::desktop
