#pragma once
// Signing settings from the environment and the command lines of the two signing programs:
// Windows SDK's signtool, and osslsigncode, which gives Windows files the same Authenticode
// signatures from Linux.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldan::tools {

inline constexpr std::string_view DEFAULT_TIMESTAMP = "http://timestamp.digicert.com";
// How long one signing call may wait for the time-stamping server, unless
// VELDAN_SIGN_TIMESTAMP_TIMEOUT says otherwise; signing itself takes a few seconds at most.
inline constexpr std::chrono::seconds DEFAULT_TIMESTAMP_LIMIT{60};
// Shown for the signed file, for example in the Windows elevation prompt.
inline constexpr std::string_view SIGNED_DESCRIPTION = "VELDAN Zud Iriza";

// Looks up one environment variable; nothing when it does not exist.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment process_environment();

enum class Credential { none, dlib, pfx, thumbprint };

struct SignSettings {
    // An empty text means "not set", as an empty variable does.
    std::string pfx;
    std::string password;
    std::string thumbprint;
    std::string dlib;
    std::string metadata;
    std::string signtool;
    // The only setting where an empty value counts: it turns time-stamping off.
    std::string timestamp;
    std::chrono::seconds timestamp_limit = DEFAULT_TIMESTAMP_LIMIT;
    // Trust anchors osslsigncode verifies against; its own default bundle when empty.
    std::string cafile;

    // The plug-in first, then the PFX file, then the thumbprint.
    Credential credential() const;
    bool configured() const { return credential() != Credential::none; }
};

// Fails with SigningError for a time limit that is not a whole number of seconds from 1 to 3600.
SignSettings sign_settings(const Environment& env);

// signtool's signing call. Fails with SigningError for a PFX password: signtool takes it only
// on its command line, where every process on the machine could read it.
std::vector<std::string> signtool_sign_command(const std::string& signtool, const SignSettings& settings,
                                               const std::string& path);
std::vector<std::string> signtool_verify_command(const std::string& signtool, const std::string& path);
// The program-files folders the Windows SDK is looked for below.
std::vector<std::filesystem::path> program_files_roots(const Environment& env);
// VELDAN_SIGNTOOL when it names a file, otherwise the greatest SDK copy below the roots.
std::string find_signtool(const SignSettings& settings, const std::vector<std::filesystem::path>& roots);

// osslsigncode writes the signed copy to `output`. `password_file` (empty for none) holds the
// PFX password, which thereby stays off the command line.
std::vector<std::string> osslsigncode_sign_command(const std::string& tool, const SignSettings& settings,
                                                   const std::string& input, const std::string& output,
                                                   const std::string& password_file);
std::vector<std::string> osslsigncode_verify_command(const std::string& tool, const SignSettings& settings,
                                                     const std::string& path);
// VELDAN_SIGNTOOL when it names a file, otherwise osslsigncode from `search_path` (as PATH).
std::string find_osslsigncode(const SignSettings& settings, std::string_view search_path);

}  // namespace veldan::tools
