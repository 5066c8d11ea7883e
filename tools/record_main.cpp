// Records the just compiled executable for the current release (dist/build-manifest.json); the
// build runs it right after compiling, so that the release tool's --verify-exe can tell later
// whether the executable still is the one built for this version.
#include <exception>
#include <iostream>

#include "tools/release_tool.hpp"

int main() {
    try {
        veldan::tools::ReleaseTool(veldan::tools::project_root(), veldan::tools::default_executable())
            .record_executable();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
