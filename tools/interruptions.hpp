#pragma once
// Ctrl-C, SIGTERM and a closed terminal (SIGHUP) as events a command can wait for, instead of an
// end that leaves its temporary files behind: while an Interruptions object lives, these
// signals are held and a program run through run_process is stopped when one arrives, so the
// command unwinds, removes what it made, and only then ends by the same signal.
#include <stdexcept>

#include <signal.h>

namespace veldan::tools {

class Interruptions {
public:
    // Must be made before the process starts any thread: the signals are held for this thread
    // and the threads it starts afterwards.
    Interruptions();
    ~Interruptions();
    Interruptions(const Interruptions&) = delete;
    Interruptions& operator=(const Interruptions&) = delete;

    // Readable once a signal is waiting.
    int descriptor() const { return fd_; }
    // The waiting signal, taken; 0 when none is.
    int take() const;

private:
    sigset_t previous_;
    int fd_ = -1;
};

// Thrown when a signal stopped the work; the command ends with end_by_signal() once unwound.
class Interrupted : public std::runtime_error {
public:
    explicit Interrupted(int signal);
    int signal() const { return signal_; }

private:
    int signal_;
};

// Ends the process by `signal` with its default effect, so that whoever started the command
// (a shell, make, a CI runner) sees it was interrupted, as it would without the cleanup.
[[noreturn]] void end_by_signal(int signal);

}  // namespace veldan::tools
