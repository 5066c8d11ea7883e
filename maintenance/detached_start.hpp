#pragma once
// Starting a program that outlives this one, as the update does with the script that waits for
// the program to end and then replaces it.
#include <cstdint>
#include <string>
#include <vector>

namespace veldan::maintenance {

class DetachedStartPlatform {
public:
    virtual ~DetachedStartPlatform() = default;

    // Starts `program` with `command_line` (the whole line, program included) without a
    // console, in a process group of its own and inheriting no handle; with `break_away` also
    // outside any job object this process runs in. 0 when it started, otherwise the Windows
    // error code.
    virtual std::uint32_t create_detached(const std::string& program, const std::string& command_line,
                                          bool break_away) = 0;
};

// Starts `program` with `arguments`, quoted by the Windows command-line rules, detached from
// this process. The start leaves any job object this process runs in, so that closing the job
// when the program ends does not end the new process too; a job that forbids leaving gets the
// process started inside it. Throws std::system_error with Windows' error when neither start
// worked.
void start_detached(DetachedStartPlatform& platform, const std::string& program,
                    const std::vector<std::string>& arguments);

#ifdef _WIN32
DetachedStartPlatform& win32_detached_start();
#endif

}  // namespace veldan::maintenance
