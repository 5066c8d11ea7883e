#pragma once
// Shows a notice on the desktop through the session's notification service (the freedesktop
// Notifications interface on D-Bus), without waiting for it: a session without a bus or
// without a notification service simply shows nothing.
#include "desktop/notices.hpp"

namespace veldan::desktop {

// On the main thread, whose loop delivers the request.
void show_desktop_notice(const JobNotice& notice);

}  // namespace veldan::desktop
