#include "desktop/main_thread.hpp"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace veldan::desktop {

bool MainThreadTasks::run(std::function<void(Finish)> task) {
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard guard(mutex_);
        if (!open_) return false;
        pending_.push_back(pending);
    }
    struct Job {
        std::function<void(Finish)> task;
        std::shared_ptr<Pending> pending;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            job->task([pending = job->pending] {
                std::lock_guard guard(pending->mutex);
                pending->finished = true;
                pending->done.notify_all();
            });
            return G_SOURCE_REMOVE;
        },
        new Job{std::move(task), pending}, [](gpointer data) { delete static_cast<Job*>(data); });

    bool finished = false;
    {
        std::unique_lock lock(pending->mutex);
        pending->done.wait(lock, [&] { return pending->finished || pending->abandoned; });
        finished = pending->finished;
    }
    std::lock_guard guard(mutex_);
    pending_.erase(std::remove(pending_.begin(), pending_.end(), pending), pending_.end());
    return finished;
}

void MainThreadTasks::post(std::function<void()> task) {
    struct Posted {
        std::function<void()> task;
        std::shared_ptr<bool> open;
    };
    // Always through the loop, never run at once: before the loop starts, a worker could
    // otherwise take the main context and touch the windows from its own thread.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* posted = static_cast<Posted*>(data);
            if (*posted->open) posted->task();
            return G_SOURCE_REMOVE;
        },
        new Posted{std::move(task), posts_open_}, [](gpointer data) { delete static_cast<Posted*>(data); });
}

MainThreadTasks::~MainThreadTasks() { *posts_open_ = false; }

void MainThreadTasks::close() {
    *posts_open_ = false;
    std::lock_guard guard(mutex_);
    open_ = false;
    for (const auto& pending : pending_) {
        std::lock_guard lock(pending->mutex);
        pending->abandoned = true;
        pending->done.notify_all();
    }
}

}  // namespace veldan::desktop
