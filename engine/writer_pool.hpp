#pragma once
// A fixed set of threads that run one task per thread in lock step: start hands task(i) to
// thread i, the caller may do its own share meanwhile, and wait returns when all are done.
// A single-read fan-out uses one per file.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veldan::engine {

class WriterPool {
public:
    WriterPool(std::size_t size, const std::string& name_prefix);
    ~WriterPool();
    WriterPool(const WriterPool&) = delete;
    WriterPool& operator=(const WriterPool&) = delete;

    // `task` must stay alive until wait() returns.
    void start(const std::function<void(std::size_t)>& task);
    // What each thread threw, by thread (null where the task returned normally).
    std::vector<std::exception_ptr> wait();
    std::vector<std::exception_ptr> run_each(const std::function<void(std::size_t)>& task) {
        start(task);
        return wait();
    }

private:
    void work(std::size_t index, std::string name);

    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    std::uint64_t generation_ = 0;
    std::size_t remaining_ = 0;
    bool stopping_ = false;
    const std::function<void(std::size_t)>* task_ = nullptr;
    std::vector<std::exception_ptr> errors_;
    std::vector<std::thread> threads_;
};

}  // namespace veldan::engine
