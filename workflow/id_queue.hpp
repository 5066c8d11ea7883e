#pragma once
// An unbounded first-in first-out queue of job ids, safe for many producers and consumers.
// It may hold an id twice, or the id of a job that has moved on: the worker that takes an id
// looks at the job's state before acting on it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace veldan::workflow {

class IdQueue {
public:
    void put(std::string id) {
        {
            std::lock_guard guard(mutex_);
            ids_.push_back(std::move(id));
        }
        added_.notify_one();
    }

    // The oldest id, waiting at most `timeout` for one.
    std::optional<std::string> take(std::chrono::milliseconds timeout) {
        std::unique_lock guard(mutex_);
        if (!added_.wait_for(guard, timeout, [&] { return !ids_.empty(); })) return std::nullopt;
        std::string id = std::move(ids_.front());
        ids_.pop_front();
        return id;
    }

    std::deque<std::string> snapshot() const {
        std::lock_guard guard(mutex_);
        return ids_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable added_;
    std::deque<std::string> ids_;
};

}  // namespace veldan::workflow
