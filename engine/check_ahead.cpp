#include "engine/check_ahead.hpp"

#include <pthread.h>

#include <algorithm>

#include "engine/buffers.hpp"

namespace veldan::engine {
namespace {

// Enough reads in flight to keep a disk's queue busy with small copies.
constexpr std::size_t READERS = 8;
constexpr std::size_t MAX_AHEAD = 64;
// Block buffers the reads ahead may fill, each counted as the copy's size up to a block, and as
// two blocks for a copy larger than one (the next block is fetched while one is hashed).
constexpr std::uint64_t BUFFER_BUDGET = 24ull << 20;
// Copies of several blocks in flight: a disk reads one large file fastest alone.
constexpr std::size_t MAX_LARGE_AHEAD = 2;

// Thrown at the wait point of a read the check gave up; never leaves the reading threads.
struct Abandoned {};

}  // namespace

CheckAhead::CheckAhead(BackupEngine& engine) : engine_(engine) {
    for (std::size_t i = 0; i < READERS; ++i) threads_.emplace_back(&CheckAhead::work, this, i);
}

CheckAhead::~CheckAhead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    work_.notify_all();
    for (auto& thread : threads_) thread.join();
}

std::uint64_t CheckAhead::cost_of(std::uint64_t size) const {
    return size > BLOCK_SIZE ? 2 * BLOCK_SIZE : size;
}

std::size_t CheckAhead::submit(std::uint64_t size, Read read) {
    auto pending = std::make_unique<Pending>();
    pending->read = std::move(read);
    pending->cost = cost_of(size);
    pending->large = size > BLOCK_SIZE;
    std::lock_guard lock(mutex_);
    const std::size_t number = next_++;
    cost_in_flight_ += pending->cost;
    if (pending->large) ++large_in_flight_;
    pending_.emplace(number, std::move(pending));
    queue_.push_back(number);
    work_.notify_one();
    return number;
}

bool CheckAhead::full() const {
    std::lock_guard lock(mutex_);
    return pending_.size() >= MAX_AHEAD || cost_in_flight_ >= BUFFER_BUDGET || large_in_flight_ >= MAX_LARGE_AHEAD;
}

void CheckAhead::work(std::size_t number) {
    // The system keeps at most 15 characters of a thread name.
    pthread_setname_np(pthread_self(), ("VELDAN-Checar_" + std::to_string(number)).substr(0, 15).c_str());
    for (;;) {
        Pending* pending = nullptr;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
            if (stopping_) return;
            pending = pending_.at(queue_.front()).get();
            queue_.pop_front();
        }
        const WaitPoint wait = [this] {
            if (stopping_) throw Abandoned();
            engine_.checkpoint();
        };
        const Progress progress = [this, pending](std::uint64_t n) {
            {
                std::lock_guard lock(mutex_);
                pending->steps.push_back(n);
            }
            changed_.notify_all();
        };
        std::string digest;
        ContentTexts second;
        std::exception_ptr failure;
        try {
            digest = pending->read(wait, progress, second);
        } catch (const Abandoned&) {
        } catch (...) {
            failure = std::current_exception();
        }
        if (pending->cost > KEEP_PAGES_UP_TO) release_buffer_pages();
        {
            std::lock_guard lock(mutex_);
            pending->digest = std::move(digest);
            pending->second = std::move(second);
            // Handed over rather than shared: the thread that takes the read then holds the
            // error's last reference and frees it after reading it, never this one meanwhile.
            pending->failure = std::move(failure);
            pending->done = true;
        }
        changed_.notify_all();
    }
}

std::string CheckAhead::take(std::size_t number, const Progress& progress, ContentTexts& second) {
    std::unique_ptr<Pending> pending;
    {
        std::unique_lock lock(mutex_);
        Pending& waited = *pending_.at(number);
        std::size_t seen = 0;
        for (;;) {
            while (seen < waited.steps.size()) {
                const std::uint64_t n = waited.steps[seen++];
                lock.unlock();
                progress(n);
                lock.lock();
            }
            if (waited.done) break;
            changed_.wait(lock);
        }
        const auto found = pending_.find(number);
        pending = std::move(found->second);
        pending_.erase(found);
        cost_in_flight_ -= pending->cost;
        if (pending->large) --large_in_flight_;
    }
    if (pending->failure) std::rethrow_exception(pending->failure);
    second = std::move(pending->second);
    return std::move(pending->digest);
}

}  // namespace veldan::engine
