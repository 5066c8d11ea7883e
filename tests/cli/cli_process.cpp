#include "cli_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace veldan::testing {

std::vector<std::string> CliResult::lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = this->out.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(this->out.substr(start, end - start));
    }
    return out;
}

namespace {

[[noreturn]] void exec_program(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

}  // namespace

void exec_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    exec_program(VELDAN_CLI, args, env);
}

CliResult run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  const std::string& input, const std::function<void(const std::string&, int)>& on_line) {
    return run_program(VELDAN_CLI, args, env, input, on_line);
}

CliResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& input,
                      const std::function<void(const std::string&, int)>& on_line) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    // A command may stop reading its input early (a document it refuses half way): the rest of
    // the input is then dropped, not a reason for the test to die of SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        exec_program(program, args, env);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    for (std::size_t written = 0; written < input.size();) {
        const ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n < 0 && errno == EPIPE) break;
        if (n < 0) throw std::runtime_error("write");
        written += static_cast<std::size_t>(n);
    }
    close(in[1]);

    CliResult result;
    std::string pending;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_streams = 2;
    char buffer[65536];
    while (open_streams > 0) {
        poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
                continue;
            }
            if (i == 1) {
                result.err.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            result.out.append(buffer, static_cast<std::size_t>(n));
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                if (on_line) on_line(pending.substr(0, end), pid);
                pending.erase(0, end + 1);
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace veldan::testing
