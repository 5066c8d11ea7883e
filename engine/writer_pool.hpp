#pragma once
// A fixed set of threads that run one task per thread in lock step: run_each hands task(i) to
// thread i and returns when all of them are done. A single-read fan-out uses one per file.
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

    // What each thread threw, by thread (null where the task returned normally).
    std::vector<std::exception_ptr> run_each(const std::function<void(std::size_t)>& task);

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
