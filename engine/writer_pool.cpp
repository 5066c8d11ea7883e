#include "engine/writer_pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace veldan::engine {

WriterPool::WriterPool(std::size_t size, const std::string& name_prefix) : errors_(size) {
    threads_.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        threads_.emplace_back(&WriterPool::work, this, i, name_prefix + "_" + std::to_string(i));
    }
}

WriterPool::~WriterPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WriterPool::start(const std::function<void(std::size_t)>& task) {
    {
        std::lock_guard lock(mutex_);
        task_ = &task;
        remaining_ = threads_.size();
        std::fill(errors_.begin(), errors_.end(), nullptr);
        ++generation_;
    }
    start_.notify_all();
}

std::vector<std::exception_ptr> WriterPool::wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return remaining_ == 0; });
    task_ = nullptr;
    return errors_;
}

void WriterPool::work(std::size_t index, std::string name) {
    // The system keeps at most 15 characters of a thread name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::uint64_t seen = 0;
    for (;;) {
        const std::function<void(std::size_t)>* task = nullptr;
        {
            std::unique_lock lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            task = task_;
        }
        std::exception_ptr error;
        try {
            (*task)(index);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        errors_[index] = error;
        if (--remaining_ == 0) done_.notify_one();
    }
}

}  // namespace veldan::engine
