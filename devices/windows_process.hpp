#pragma once
// Running a console program to its end and reading what it wrote: how the program asks
// PowerShell about disks and signatures.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace veldan::devices {

struct ProcessRun {
    // False when the program could not be started at all.
    bool started = false;
    // True when the time limit ran out and the program was terminated.
    bool timed_out = false;
    std::uint32_t exit_code = 0;
    // Standard output, as UTF-8.
    std::string output;
};

#ifdef _WIN32
// Runs `program` with `arguments` (quoted for its command line) without a window, reading
// nothing and with both of its output streams captured; terminates it when `limit` runs out.
// Only standard output is kept: console programs write it in the OEM code page, and it comes
// back as UTF-8. Several runs may go on at once from different threads.
ProcessRun run_hidden(const std::string& program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds limit);

// The system's own PowerShell by full path; empty when the system folder is unknown. A bare
// "powershell.exe" would also be looked for in the current folder, which may be the card.
std::string system_powershell();
#endif

}  // namespace veldan::devices
