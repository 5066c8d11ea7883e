#include "workflow/gate.hpp"

#include <chrono>
#include <utility>

namespace veldan::workflow {

namespace {
constexpr auto WAIT_SLICE = std::chrono::milliseconds(150);
}

void PriorityGate::set_foreground(bool value) {
    {
        std::lock_guard guard(mutex_);
        foreground_ = value;
    }
    changed_.notify_all();
}

void PriorityGate::secondary_checkpoint() {
    std::unique_lock guard(mutex_);
    while (foreground_) changed_.wait_for(guard, WAIT_SLICE);
}

GatedEngine::GatedEngine(engine::EventCallback callback, PriorityGate& gate, bool secondary)
    : engine::BackupEngine(std::move(callback)), gate(gate), secondary(secondary) {}

void GatedEngine::checkpoint() {
    engine::BackupEngine::checkpoint();
    // The flag is read without the gate's mutex: a stale read costs one more block at most.
    while (secondary && gate.foreground()) {
        engine::BackupEngine::checkpoint();
        gate.secondary_checkpoint();
    }
}

}  // namespace veldan::workflow
