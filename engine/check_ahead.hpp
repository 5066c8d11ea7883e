#pragma once
// Reads the copies the final check hashes ahead of the check's own order, several at a time.
//
// A copy is read from the device, not from memory, and each request waits for it: many small
// copies read one after another leave the disk idle between requests. Several in flight share
// the device's queue. The check still takes every result in its own order, on its own thread,
// and hands on each block's progress as the block was read, so its events are those of a check
// that reads one copy after another.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"

namespace veldan::engine {

class CheckAhead {
public:
    // Hashes one copy: every block's length goes to `progress`, `wait` runs before every block.
    using Read = std::function<std::string(const WaitPoint& wait, const Progress& progress, ContentTexts& second)>;

    explicit CheckAhead(BackupEngine& engine);
    // Stops the reads still running and waits for them.
    ~CheckAhead();
    CheckAhead(const CheckAhead&) = delete;
    CheckAhead& operator=(const CheckAhead&) = delete;

    // Starts reading a copy of `size` bytes; returns its number, from 0 in the order given.
    std::size_t submit(std::uint64_t size, Read read);
    // Whether the reads given and not taken fill the window: take one before giving more.
    bool full() const;
    // Waits for read `number`, handing each block's length to `progress` on this thread as it
    // comes; returns its SHA-256, or throws what reading threw.
    std::string take(std::size_t number, const Progress& progress, ContentTexts& second);

private:
    struct Pending {
        Read read;
        std::uint64_t cost = 0;
        bool large = false;
        std::vector<std::uint64_t> steps;
        std::string digest;
        ContentTexts second;
        std::exception_ptr failure;
        bool done = false;
    };

    void work(std::size_t number);
    std::uint64_t cost_of(std::uint64_t size) const;

    BackupEngine& engine_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable changed_;
    std::deque<std::size_t> queue_;
    std::map<std::size_t, std::unique_ptr<Pending>> pending_;
    std::size_t next_ = 0;
    std::uint64_t cost_in_flight_ = 0;
    std::size_t large_in_flight_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

}  // namespace veldan::engine
