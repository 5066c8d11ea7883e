#pragma once
// The release tool's operations on a project tree: the preview of the next release, the
// preparation that writes the generated files, and the record and check of the compiled
// executable.
#include <filesystem>
#include <string>
#include <vector>

#include "core/release.hpp"

namespace veldan::tools {

// Paths relative to the project root.
inline constexpr std::string_view VERSION_INFO_FILE = "version_info.txt";
inline constexpr std::string_view INSTALLER_DEFINES_FILE = "installer/version.iss";
inline constexpr std::string_view CHANGELOG_FILE = "CHANGELOG.md";
inline constexpr std::string_view BUILD_RECORD_FILE = "dist/build-manifest.json";

// The only paths that may have uncommitted changes when a build is prepared.
const std::vector<std::string>& generated_files();

class ReleaseTool {
public:
    // `executable`: the compiled program that is recorded and verified, relative to `root`
    // unless absolute.
    ReleaseTool(std::filesystem::path root, std::filesystem::path executable);

    // Standard output of git run on the project root, trailing white space removed.
    std::string git(const std::vector<std::string>& args) const;
    core::ReleaseInfo plan() const;
    core::ReleaseInfo prepare() const;
    void record_executable() const;
    void verify_executable() const;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path path(std::string_view relative) const;
    void write_generated(std::string_view relative, const std::string& content) const;

    std::filesystem::path root_;
    std::filesystem::path executable_;
};

// The executable this platform's release records: the Windows package's, relative to the
// project root, or the Linux build's desktop program, by its absolute path in this build.
std::filesystem::path default_executable();
// The folder holding the release tools' project: VELDAN_PROJECT_ROOT when set, otherwise the
// source tree the tools were built from.
std::filesystem::path project_root();

}  // namespace veldan::tools
