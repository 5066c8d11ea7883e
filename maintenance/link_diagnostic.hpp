#pragma once
// Proof, on the running installation, that a link inside a card can never lead a backup
// elsewhere: a disposable folder with a real directory link is scanned by the engine, which must
// refuse it and leave the file behind the link untouched.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "maintenance/elevated_start.hpp"

namespace veldan::maintenance {

// status: "passed", "permission_required", "cancelled" or "failed"; message: for the operator.
struct DiagnosticResult {
    std::string status;
    std::string message;

    core::Json to_json() const { return core::Json{{"status", status}, {"message", message}}; }
};

// Scans `source` as a backup would, throwing the engine's input error when it refuses it.
using SourceScan = std::function<void(const std::filesystem::path& source)>;
void engine_scan(const std::filesystem::path& source);

// Builds the test folder, scans it with `scan` and removes it again; every error becomes a
// result.
DiagnosticResult probe_links(bool elevated, const SourceScan& scan = engine_scan);

// Runs `program --diagnose-links` once through the elevation prompt and reads only its exit
// status. Without an elevation platform (systems other than Windows) there is nothing to
// authorise. Throws std::system_error when Windows fails otherwise than by the operator's
// refusal.
DiagnosticResult launch_elevated(ElevationPlatform* platform, const std::string& program,
                                 const std::filesystem::path& directory);

// One run at a time; an authorised run only right after a run that asked for it.
class Diagnostics {
public:
    Diagnostics(ElevationPlatform* platform, std::string program, SourceScan scan = engine_scan);

    // `authorize` is the page's value and must be a boolean. Throws the operator's texts when
    // the run is refused.
    DiagnosticResult run(const core::Json& authorize);

private:
    ElevationPlatform* platform_;
    std::string program_;
    SourceScan scan_;
    std::mutex running_;
    bool permission_required_ = false;
};

// The command line `--diagnose-links`: 0 passed, 77 permission required, 1 anything else.
int diagnose_links_exit_status();

}  // namespace veldan::maintenance
