#pragma once
// What the lying card does to each request, apart from how FUSE delivers it: which open and
// which read a rule catches, what the log says, when the card is gone. Safe for the daemon's
// many threads at once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fault_card/rules.hpp"

namespace veldan::fault_card {

// One open of a file of the card.
struct Handle {
    int fd = -1;
    std::uint64_t id = 0;
    std::string path;
    bool flip = false;  // a "flip open" rule caught this open
};

class Card {
public:
    // `log_fd` receives one line per open and per read request, or nothing when negative.
    Card(std::vector<Rule> rules, int log_fd);

    // The error every operation answers once the card is gone, else 0.
    int gone_error() const { return gone_.load(); }
    // Pulls the card out. Safe in a signal handler.
    void pull(int error) { gone_.store(error); }

    Handle open(const std::string& path, int fd, bool direct);
    // Applies the faults to the `n` bytes just read at `offset` into `buffer` for `handle`:
    // returns `n`, or a negative error for the read.
    int serve(const Handle& handle, char* buffer, std::uint64_t offset, std::size_t n);
    // Logs a read that fails with `error`; returns the read's answer, -error.
    int failed(const Handle& handle, std::uint64_t offset, std::size_t asked, int error);

private:
    struct Counted {
        Rule rule;
        std::uint64_t count = 0;  // opens, reads or bytes, as the rule counts
        std::chrono::steady_clock::time_point next_free{};
    };

    static bool names(const Rule& rule, const std::string& path) { return rule.path == "*" || rule.path == path; }
    void log(const std::string& line);

    std::mutex mutex_;
    std::vector<Counted> rules_;
    int log_fd_;
    std::uint64_t opens_ = 0;
    std::atomic<int> gone_{0};
};

}  // namespace veldan::fault_card
