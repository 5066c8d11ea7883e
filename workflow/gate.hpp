#pragma once
// Card reading always comes first. While the card worker holds the gate's foreground, every
// secondary engine (distribution, final check) waits at its next checkpoint; engines that read
// a card never wait.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "engine/engine.hpp"

namespace veldan::workflow {

class PriorityGate {
public:
    void set_foreground(bool value);
    bool foreground() const { return foreground_.load(); }
    // Returns once the foreground is off, looking again every 0.15 s.
    void secondary_checkpoint();

private:
    std::atomic<bool> foreground_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

// A BackupEngine whose checkpoint also gives way at the gate when the engine is secondary.
class GatedEngine : public engine::BackupEngine {
public:
    GatedEngine(engine::EventCallback callback, PriorityGate& gate, bool secondary);
    void checkpoint() override;

    PriorityGate& gate;
    const bool secondary;
};

}  // namespace veldan::workflow
