#pragma once
// veldan: the desktop application. One program per data directory; the workflow manager runs
// behind two windows (a splash that boots the backend, then the workspace) showing the page.

namespace veldan::desktop {

// The whole application, from the command line to the exit status.
int run_app(int argc, char** argv);

}  // namespace veldan::desktop
