#include "maintenance/elevated_start.hpp"

#include <system_error>

#include "devices/windows_command_line.hpp"

namespace veldan::maintenance {

ElevatedRun run_elevated(ElevationPlatform& platform, const std::string& program,
                         const std::vector<std::string>& arguments, const std::string& directory,
                         std::chrono::milliseconds limit) {
    std::string parameters;
    for (const std::string& argument : arguments) {
        if (!parameters.empty()) parameters += ' ';
        parameters += devices::quote_windows_argument(argument);
    }
    ElevationLaunch launch = platform.start_as_administrator(program, parameters, directory);
    if (launch.error == ERROR_CANCELLED_BY_OPERATOR) return {ElevatedOutcome::cancelled, 0};
    if (launch.error != 0) {
        throw std::system_error(static_cast<int>(launch.error), std::system_category(), "ShellExecuteExW " + program);
    }
    if (!launch.process) return {ElevatedOutcome::no_process, 0};
    if (!launch.process->wait(limit)) return {ElevatedOutcome::timed_out, 0};
    const ExitStatus status = launch.process->exit_status();
    if (status.error != 0) {
        throw std::system_error(static_cast<int>(status.error), std::system_category(), "GetExitCodeProcess");
    }
    return {ElevatedOutcome::finished, status.code};
}

}  // namespace veldan::maintenance
