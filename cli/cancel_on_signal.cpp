#include "cli/cancel_on_signal.hpp"

namespace veldan::cli {
namespace {

// SIGUSR1 only tells the waiting thread that the work is over.
sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

CancelOnSignal::CancelOnSignal(std::function<void()> action) {
    const sigset_t set = handled_signals();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
    waiter_ = std::thread([set, action = std::move(action)] {
        for (;;) {
            int received = 0;
            if (sigwait(&set, &received) != 0 || received == SIGUSR1) return;
            action();
        }
    });
}

CancelOnSignal::~CancelOnSignal() {
    pthread_kill(waiter_.native_handle(), SIGUSR1);
    waiter_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace veldan::cli
