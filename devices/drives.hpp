#pragma once
// The mounted drives the operator can pick as a card or a destination.
#include <vector>

#include "devices/drive_platform.hpp"
#include "devices/volume.hpp"

namespace veldan::devices {

// This machine's drives: on Windows its drive letters, on Linux its mount points (see
// linux_drives.hpp).
std::vector<Volume> connected_volumes();
// Removable, fixed and network drives, A to Z, probed afresh on every call; drives whose
// probing is suspended are left out without being touched.
std::vector<Volume> connected_volumes(DrivePlatform& platform);

}  // namespace veldan::devices
