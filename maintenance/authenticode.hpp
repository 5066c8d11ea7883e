#pragma once
// The Authenticode signature of a file, as PowerShell's Get-AuthenticodeSignature sees it.
#include <filesystem>
#include <string>
#include <vector>

#include "devices/windows_process.hpp"
#include "maintenance/update_platform.hpp"

namespace veldan::maintenance {

struct SignatureInfo {
    // PowerShell's status name ("Valid", "NotSigned", …), "Unknown" when it could not be
    // obtained, "Unsupported" off Windows.
    std::string status;
    std::string thumbprint;
    std::string subject;

    bool operator==(const SignatureInfo&) const = default;
};

// The arguments of powershell.exe that print the signature of `path` as one JSON object. The
// path travels as a further argument, base64-encoded inside single quotes: PowerShell joins
// whatever follows -Command into code, and a path must never become code.
std::vector<std::string> signature_arguments(const std::filesystem::path& path);

// What the run printed, read as the signature; "Unknown" for anything but a clean JSON answer.
SignatureInfo signature_from_run(const devices::ProcessRun& run);

SignatureInfo authenticode(UpdatePlatform& platform, const std::filesystem::path& path);

}  // namespace veldan::maintenance
