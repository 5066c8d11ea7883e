#include "devices/card_ejector.hpp"

#ifdef _WIN32
#include "devices/windows_ejection.hpp"
#else
#include "devices/linux_ejection.hpp"
#endif

namespace veldan::devices {

CardEjector& host_card_ejector() {
#ifdef _WIN32
    return windows_card_ejector();
#else
    return linux_card_ejector();
#endif
}

}  // namespace veldan::devices
