/*
 * Blocks three signals for the calling thread and reads them from a signalfd instead, which lets
 * run_process poll for them beside a child's output. take() removes one pending signal, its number
 * travels inside Interrupted, and end_by_signal() undoes the block for that signal before raising
 * it.
 */
#include "tools/interruptions.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace veldan::tools {
namespace {

sigset_t held_signals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&set, signal);
    return set;
}

const char* signal_name(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "desconhecido";
    }
}

}  // namespace

Interruptions::Interruptions() {
    const sigset_t held = held_signals();
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &held, &previous_); error != 0) {
        throw std::system_error(error, std::system_category(), "pthread_sigmask");
    }
    // The signals must already be blocked, or they would take their usual effect instead of
    // waiting here. SFD_NONBLOCK lets take() return 0 when nothing is pending.
    fd_ = ::signalfd(-1, &held, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) {
        const int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        // The destructor does not run when a constructor throws, which is why the mask was put
        // back by hand.
        throw std::system_error(error, std::system_category(), "signalfd");
    }
}

// A signal still waiting here is delivered as the mask comes back, with its usual effect.
Interruptions::~Interruptions() {
    ::close(fd_);
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int Interruptions::take() const {
    signalfd_siginfo info{};
    while (true) {
        const ssize_t n = ::read(fd_, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

Interrupted::Interrupted(int signal)
    : std::runtime_error(std::string("Interrompido pelo sinal ") + signal_name(signal) + "."), signal_(signal) {}

void end_by_signal(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // Reached only if raise() returns; SIGINT, number 2, would then give status 130.
    std::_Exit(128 + signal);
}

}  // namespace veldan::tools
