#pragma once
// Work that a page call's thread hands to the GTK main thread (window changes, dialogs) and
// waits for. Once the window loop has ended nothing runs there any more: waiting calls give up
// instead of waiting forever.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace veldan::desktop {

class MainThreadTasks {
public:
    // Called on the main thread when a task's work is over; it may be later than the task's own
    // return (a dialog answers when the operator does).
    using Finish = std::function<void()>;

    // Runs `task` on the main thread and waits until it finished. False when the loop ended
    // first, in which case the task may never have run.
    bool run(std::function<void(Finish)> task);

    // Runs `task` on the main thread later, without waiting for it: a worker that tells the
    // windows something never waits for them. Dropped once closed or gone.
    void post(std::function<void()> task);

    // From the main thread after the loop: every waiting and later call gives up.
    void close();

    MainThreadTasks() = default;
    // On the main thread: a posted task that has not run yet never will.
    ~MainThreadTasks();
    MainThreadTasks(const MainThreadTasks&) = delete;
    MainThreadTasks& operator=(const MainThreadTasks&) = delete;

private:
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
    };

    std::mutex mutex_;
    bool open_ = true;
    std::vector<std::shared_ptr<Pending>> pending_;
    // Shared with the posted tasks; read and written on the main thread only.
    std::shared_ptr<bool> posts_open_ = std::make_shared<bool>(true);
};

}  // namespace veldan::desktop
