#include "fault_card/card.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace veldan::fault_card {
namespace {

constexpr std::uint64_t PAGE = 4096;

// Alters one byte in every page the reply covers, so whichever of its pages a reader keeps
// differs from the card; a reply inside one page gets its first byte altered.
void alter(char* buffer, std::uint64_t offset, std::size_t n) {
    bool altered = false;
    for (std::uint64_t at = (offset + PAGE - 1) / PAGE * PAGE; at < offset + n; at += PAGE) {
        buffer[at - offset] = static_cast<char>(buffer[at - offset] ^ 0xFF);
        altered = true;
    }
    if (!altered) buffer[0] = static_cast<char>(buffer[0] ^ 0xFF);
}

}  // namespace

Card::Card(std::vector<Rule> rules, int log_fd) : log_fd_(log_fd) {
    for (auto& rule : rules) rules_.push_back({std::move(rule)});
}

void Card::log(const std::string& line) {
    if (log_fd_ < 0) return;
    // One write a line on a file opened for appending: lines of several threads never mix.
    const std::string text = line + "\n";
    if (::write(log_fd_, text.data(), text.size()) < 0) return;
}

Handle Card::open(const std::string& path, int fd, bool direct) {
    Handle handle;
    handle.fd = fd;
    handle.path = path;
    {
        std::lock_guard lock(mutex_);
        handle.id = ++opens_;
        for (auto& counted : rules_) {
            if (counted.rule.fault == Fault::flip_open && names(counted.rule, path) &&
                ++counted.count == counted.rule.number) {
                handle.flip = true;
            }
        }
    }
    log("open " + std::to_string(handle.id) + (direct ? " direct " : " cached ") + path);
    return handle;
}

int Card::failed(const Handle& handle, std::uint64_t offset, std::size_t asked, int error) {
    log("fail " + std::to_string(handle.id) + " " + std::to_string(offset) + " " + std::to_string(asked) + " " +
        std::to_string(error) + " " + handle.path);
    return -error;
}

int Card::serve(const Handle& handle, char* buffer, std::uint64_t offset, std::size_t n) {
    bool flip = handle.flip && n > 0;
    std::chrono::steady_clock::time_point wake{};
    {
        std::lock_guard lock(mutex_);
        if (const int error = gone_.load()) return failed(handle, offset, n, error);
        for (auto& counted : rules_) {
            const Rule& rule = counted.rule;
            if (!names(rule, handle.path)) continue;
            if (rule.fault == Fault::eio && offset + n > rule.number) return failed(handle, offset, n, EIO);
            if (rule.fault == Fault::gone && counted.count >= rule.number) {
                if (rule.gone == Gone::exit) {
                    log("gone exit");
                    // Dies as a driver whose device vanished: no reply, no unmount.
                    ::_exit(0);
                }
                const int error = rule.gone == Gone::eio ? EIO : ENODEV;
                gone_.store(error);
                log(std::string("gone ") + (error == EIO ? "eio" : "enodev"));
                return failed(handle, offset, n, error);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto& counted : rules_) {
            const Rule& rule = counted.rule;
            if (!names(rule, handle.path)) continue;
            if (rule.fault == Fault::flip_read && n > 0 && ++counted.count == rule.number) flip = true;
            if (rule.fault == Fault::gone) counted.count += n;
            if (rule.fault == Fault::slow) {
                const std::chrono::duration<double> takes(static_cast<double>(n) / rule.bytes_per_second);
                counted.next_free = std::max(now, counted.next_free) +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(takes);
                wake = std::max(wake, counted.next_free);
            }
        }
    }
    if (flip) alter(buffer, offset, n);
    log("read " + std::to_string(handle.id) + " " + std::to_string(offset) + " " + std::to_string(n) +
        (flip ? " flipped " : " clean ") + handle.path);
    std::this_thread::sleep_until(wake);
    return static_cast<int>(n);
}

}  // namespace veldan::fault_card
