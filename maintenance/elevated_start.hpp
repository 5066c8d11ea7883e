#pragma once
// Running a program once through the Windows elevation prompt and learning only how it ended:
// its exit status is the one thing that passes back, so no file or pipe links the elevated
// process to this one.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veldan::maintenance {

struct ExitStatus {
    // 0 when the status could be read, otherwise the Windows error code.
    std::uint32_t error = 0;
    std::uint32_t code = 0;
};

// A started process; destroying the object lets it go without ending it.
class ElevatedProcess {
public:
    virtual ~ElevatedProcess() = default;

    // True when the process ended within `limit`.
    virtual bool wait(std::chrono::milliseconds limit) = 0;
    virtual ExitStatus exit_status() = 0;
};

struct ElevationLaunch {
    // 0 when Windows started the program, otherwise the Windows error code.
    std::uint32_t error = 0;
    // Null when Windows started something but handed back no process.
    std::unique_ptr<ElevatedProcess> process;
};

class ElevationPlatform {
public:
    virtual ~ElevationPlatform() = default;

    // Starts `program` with `parameters` (the quoted arguments) in `directory` as
    // administrator, hidden, once the operator has agreed in the elevation prompt.
    virtual ElevationLaunch start_as_administrator(const std::string& program, const std::string& parameters,
                                                   const std::string& directory) = 0;
};

// Windows' answer when the operator declines the elevation prompt.
inline constexpr std::uint32_t ERROR_CANCELLED_BY_OPERATOR = 1223;

enum class ElevatedOutcome {
    finished,    // the program ended; its exit code is in the run
    cancelled,   // the operator declined the prompt
    no_process,  // Windows handed back no process to wait for
    timed_out,   // still running when the time ran out; it is left running
};

struct ElevatedRun {
    ElevatedOutcome outcome = ElevatedOutcome::finished;
    std::uint32_t exit_code = 0;
};

// Runs `program` with `arguments`, quoted by the Windows command-line rules, as administrator
// and waits at most `limit` for it. Throws std::system_error with Windows' error when the
// start fails for another reason than the operator's refusal, or the exit status cannot be
// read.
ElevatedRun run_elevated(ElevationPlatform& platform, const std::string& program,
                         const std::vector<std::string>& arguments, const std::string& directory,
                         std::chrono::milliseconds limit);

#ifdef _WIN32
ElevationPlatform& win32_elevation();
#endif

}  // namespace veldan::maintenance
