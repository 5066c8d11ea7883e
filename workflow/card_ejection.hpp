#pragma once
// What the ejection guard needs of the machine, gathered so that tests can hand it a fake
// ejector, a fixed list of volumes and a wait that does not sleep.
#include <chrono>
#include <functional>
#include <vector>

#include "devices/card_ejector.hpp"
#include "devices/volume.hpp"

namespace veldan::workflow {

struct EjectionSystem {
    devices::CardEjector& ejector;
    // The volumes connected now.
    std::function<std::vector<devices::Volume>()> volumes;
    std::function<void(std::chrono::milliseconds)> wait;
};

// This machine's ejector, drives and clock.
EjectionSystem host_ejection_system();

}  // namespace veldan::workflow
