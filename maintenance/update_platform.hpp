#pragma once
// What the updater asks of the system it runs on: whether and how it can hand itself over to
// an installation, and PowerShell for signatures. Tests give it a fake; the program gets the
// system's own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/windows_process.hpp"
#include "maintenance/detached_start.hpp"

namespace veldan::maintenance {

class UpdatePlatform {
public:
    virtual ~UpdatePlatform() = default;

    // Only Windows has the signature check and the installation scripts.
    virtual bool is_windows() const = 0;
    // The program runs from its sources, not as the packaged executable.
    virtual bool development_run() const = 0;
    // The running executable's real path (links resolved).
    virtual std::filesystem::path executable() const = 0;
    // The release record of the running program.
    virtual std::filesystem::path release_file() const = 0;
    // This process's id, then its parent's when it can be read.
    virtual std::vector<std::uint32_t> process_ids() const = 0;
    // PowerShell by full path.
    virtual std::string powershell() const = 0;
    // A hidden console program run to its end (see devices::run_hidden).
    virtual devices::ProcessRun run_hidden(const std::string& program, const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds limit) = 0;
    virtual DetachedStartPlatform& detached() = 0;
};

UpdatePlatform& system_update_platform();

}  // namespace veldan::maintenance
