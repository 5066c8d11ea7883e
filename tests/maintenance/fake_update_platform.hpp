#pragma once
// A system for the updater's tests: Windows or not, a development run or not, an executable in
// a folder of the test's, PowerShell answers set up by the test, and detached starts recorded.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "maintenance/update_platform.hpp"

namespace veldan::maintenance {

// The text behind the base64 argument of a signature query.
inline std::string decode_base64(std::string_view text) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t group = 0;
    int bits = 0;
    for (const char c : text) {
        const auto value = digits.find(c);
        if (value == std::string::npos) continue;
        group = (group << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((group >> bits) & 0xFF);
        }
    }
    return out;
}

struct DetachedCall {
    std::string program;
    std::string command_line;
    bool break_away;
};

class FakeUpdatePlatform final : public UpdatePlatform, public DetachedStartPlatform {
public:
    bool windows = true;
    bool development = false;
    std::filesystem::path exe;
    std::filesystem::path release;
    std::vector<std::uint32_t> ids{4242, 17};
    // What PowerShell prints for the signature of each path; a path missing here gets a run that
    // could not start.
    std::map<std::string, devices::ProcessRun> signatures;
    std::vector<std::vector<std::string>> runs;
    // Errors of the starts with and without break-away (0 = started).
    std::uint32_t break_away_error = 0;
    std::uint32_t plain_error = 0;
    std::vector<DetachedCall> starts;

    bool is_windows() const override { return windows; }
    bool development_run() const override { return development; }
    std::filesystem::path executable() const override { return exe; }
    std::filesystem::path release_file() const override { return release; }
    std::vector<std::uint32_t> process_ids() const override { return ids; }
    std::string powershell() const override { return "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"; }
    devices::ProcessRun run_hidden(const std::string&, const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds) override {
        runs.push_back(arguments);
        const auto found = signatures.find(decode_base64(arguments.back()));
        return found == signatures.end() ? devices::ProcessRun{} : found->second;
    }
    DetachedStartPlatform& detached() override { return *this; }
    std::uint32_t create_detached(const std::string& program, const std::string& command_line,
                                  bool break_away) override {
        starts.push_back({program, command_line, break_away});
        return break_away ? break_away_error : plain_error;
    }

    // PowerShell's answer for a file signed by `thumbprint` ("" for an unsigned file).
    void sign(const std::filesystem::path& path, const std::string& thumbprint) {
        const std::string status = thumbprint.empty() ? "NotSigned" : "Valid";
        signatures[path.string()] = {true, false, 0,
                                     R"({"status":")" + status + R"(","thumbprint":")" + thumbprint +
                                         R"(","subject":"CN=VELDAN"})" + "\r\n"};
    }
};

}  // namespace veldan::maintenance
