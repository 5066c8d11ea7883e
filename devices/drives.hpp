#pragma once
// The mounted drives the operator can pick as a card or a destination.
#include <vector>

#include "devices/drive_platform.hpp"
#include "devices/volume.hpp"

namespace veldan::devices {

// Removable, fixed and network drives, A to Z, probed afresh on every call; drives whose
// probing is suspended are left out without being touched. Empty off Windows.
std::vector<Volume> connected_volumes();
std::vector<Volume> connected_volumes(DrivePlatform& platform);

}  // namespace veldan::devices
