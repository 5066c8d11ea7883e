#include "support/fault_card.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace veldan::testing {
namespace {

using namespace std::chrono_literals;

bool in_mount_table(const std::filesystem::path& mount_point) {
    std::ifstream table("/proc/self/mountinfo");
    // The kernel writes a space in a path as \040; our temporary paths have none.
    const std::string needle = " " + mount_point.string() + " ";
    for (std::string line; std::getline(table, line);) {
        if (line.find(needle) != std::string::npos) return true;
    }
    return false;
}

std::string whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

pid_t start(const std::vector<std::string>& argv, const std::filesystem::path& output) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot create " + output.string() + ": " + std::strerror(errno));
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    const int error = errno;
    ::close(out);
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(error));
    return pid;
}

// Waits up to `limit` for `pid` to end; true when it was reaped.
bool reaped(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

FaultCard::FaultCard(const std::filesystem::path& folder, const std::string& rules)
    : mount_point_(work_ / "card"), log_(work_ / "card.log") {
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        skip_reason_ = std::string("the lying card needs FUSE, and /dev/fuse is unusable: ") + std::strerror(errno);
        return;
    }
    ::close(fuse);
    std::filesystem::create_directory(mount_point_);
    const auto rules_file = work_ / "rules";
    {
        std::ofstream out(rules_file, std::ios::binary);
        out << rules;
    }
    const auto output = work_ / "daemon.out";
    daemon_ = start({VELDAN_FAULT_CARD_PROGRAM, "--rules", rules_file.string(), "--log", log_.string(),
                     folder.string(), mount_point_.string()},
                    output);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!in_mount_table(mount_point_)) {
        if (reaped(daemon_, 0ms)) {
            daemon_ = 0;
            throw std::runtime_error("veldan-fault-card ended without mounting the card: " + whole(output));
        }
        if (std::chrono::steady_clock::now() >= until) {
            stop();
            throw std::runtime_error("veldan-fault-card did not mount the card within 10 s: " + whole(output));
        }
        std::this_thread::sleep_for(2ms);
    }
}

FaultCard::~FaultCard() { stop(); }

void FaultCard::stop() noexcept {
    if (daemon_ == 0) return;
    // Detached lazily: a test that failed with a file still open on the card must not hang here.
    if (in_mount_table(mount_point_)) {
        if (::geteuid() == 0) {
            ::umount2(mount_point_.c_str(), MNT_DETACH);
        } else {
            try {
                reaped(start({"fusermount3", "-u", "-z", mount_point_.string()}, work_ / "unmount.out"), 10s);
            } catch (const std::exception&) {
            }
        }
    }
    // The daemon ends once the kernel drops the connection; one that does not is told, then made.
    if (!reaped(daemon_, 5s)) {
        ::kill(daemon_, SIGTERM);
        if (!reaped(daemon_, 5s)) {
            ::kill(daemon_, SIGKILL);
            reaped(daemon_, 10s);
        }
    }
    daemon_ = 0;
}

std::vector<CardRead> FaultCard::reads() const {
    std::vector<CardRead> out;
    std::ifstream log(log_);
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        std::string kind;
        std::string flag;
        CardRead read;
        if (!(fields >> kind) || kind != "read") continue;
        fields >> read.open >> read.offset >> read.length >> flag;
        read.flipped = flag == "flipped";
        std::getline(fields, read.path);
        if (!read.path.empty()) read.path.erase(0, 1);
        out.push_back(std::move(read));
    }
    return out;
}

std::uint64_t FaultCard::least_reads(const std::string& relative, std::uint64_t size) const {
    // Each read adds one over its range; the least count over [0, size) is the answer.
    std::map<std::uint64_t, std::int64_t> steps{{0, 0}};
    for (const auto& read : reads()) {
        if (read.path != relative || read.length == 0 || read.offset >= size) continue;
        steps[read.offset] += 1;
        steps[std::min(read.offset + read.length, size)] -= 1;
    }
    std::int64_t count = 0;
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    for (const auto& [at, step] : steps) {
        if (at >= size) break;
        count += step;
        least = std::min(least, count);
    }
    return size == 0 ? 0 : static_cast<std::uint64_t>(least);
}

bool FaultCard::lied() const {
    const auto all = reads();
    return std::any_of(all.begin(), all.end(), [](const CardRead& read) { return read.flipped; });
}

void FaultCard::pull() const {
    if (daemon_ != 0) ::kill(daemon_, SIGUSR1);
}

}  // namespace veldan::testing
