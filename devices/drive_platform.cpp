#include "devices/drive_platform.hpp"

namespace veldan::devices {

DrivePlatform* host_drive_platform() {
#ifdef _WIN32
    return &win32_drive_platform();
#else
    return nullptr;
#endif
}

}  // namespace veldan::devices
