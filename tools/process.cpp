#include "tools/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>

extern char** environ;

namespace veldan::tools {
namespace {

class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "pipe");
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_fd(fds_[0]); }
    void close_write() { close_fd(fds_[1]); }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::system_category(), "waitpid");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Stops the program outright: what it leaves behind is its caller's to remove, and that needs
// the program gone first.
int stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    return wait_for(pid);
}

enum class Drained { ended, interrupted, timed_out };

// Reads both streams together, so a child that fills one pipe while we wait on the other
// cannot stall; stops early for a signal or the time limit.
Drained drain(Pipe& out, Pipe& err, ProcessResult& result, const RunOptions& options) {
    pollfd fds[3] = {{out.read_end(), POLLIN, 0},
                     {err.read_end(), POLLIN, 0},
                     {options.interruptions ? options.interruptions->descriptor() : -1, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    const auto deadline = options.limit ? std::optional(std::chrono::steady_clock::now() + *options.limit) : std::nullopt;
    int open_streams = 2;
    char buffer[65536];
    while (open_streams > 0) {
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Drained::timed_out;
            wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
        }
        const int ready = ::poll(fds, 3, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), "poll");
        }
        if (fds[2].fd >= 0 && (fds[2].revents & POLLIN)) return Drained::interrupted;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --open_streams;
                continue;
            }
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        }
    }
    return Drained::ended;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "run_process");
    Pipe out;
    Pipe err;
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out.write_end(), 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), err.write_end(), 2);
    // The signals this command holds (Interruptions) must reach the program as usual.
    SpawnAttributes attributes;
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(attributes.get(), &none);
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
    if (spawned != 0) throw std::system_error(spawned, std::system_category(), argv[0]);
    out.close_write();
    err.close_write();

    ProcessResult result;
    Drained drained;
    try {
        drained = drain(out, err, result, options);
    } catch (...) {
        stop(pid);
        throw;
    }
    switch (drained) {
    case Drained::interrupted:
        stop(pid);
        throw Interrupted(options.interruptions->take());
    case Drained::timed_out:
        result.status = stop(pid);
        result.timed_out = true;
        return result;
    case Drained::ended:
        break;
    }
    result.status = wait_for(pid);
    // Ctrl-C reaches the whole foreground group: the program may have ended of it first.
    if (options.interruptions) {
        if (const int signal = options.interruptions->take()) throw Interrupted(signal);
    }
    return result;
}

}  // namespace veldan::tools
