#pragma once
// While alive, Ctrl-C (SIGINT) and SIGTERM call the given action on a thread of their own
// instead of killing the process, so a run can end cleanly with its reports written.
#include <functional>
#include <pthread.h>
#include <signal.h>
#include <thread>

namespace veldan::cli {

class CancelOnSignal {
public:
    explicit CancelOnSignal(std::function<void()> action);
    ~CancelOnSignal();
    CancelOnSignal(const CancelOnSignal&) = delete;
    CancelOnSignal& operator=(const CancelOnSignal&) = delete;

private:
    sigset_t previous_{};
    std::thread waiter_;
};

}  // namespace veldan::cli
