#include "maintenance/detached_start.hpp"

#include <system_error>

#include "devices/windows_command_line.hpp"

namespace veldan::maintenance {

void start_detached(DetachedStartPlatform& platform, const std::string& program,
                    const std::vector<std::string>& arguments) {
    const std::string command_line = devices::windows_command_line(program, arguments);
    if (platform.create_detached(program, command_line, true) == 0) return;
    const std::uint32_t error = platform.create_detached(program, command_line, false);
    if (error != 0) {
        throw std::system_error(static_cast<int>(error), std::system_category(), "CreateProcessW " + program);
    }
}

}  // namespace veldan::maintenance
