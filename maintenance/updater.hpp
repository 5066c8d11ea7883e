#pragma once
// The self-update: finds a newer published version, downloads and verifies the package that
// fits the way the program was installed, and hands the installation to a detached PowerShell
// script that waits for the program to end; on Linux, to the operator, with the command that
// installs the verified Debian package.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "maintenance/authenticode.hpp"
#include "maintenance/update_config.hpp"
#include "maintenance/update_manifest.hpp"
#include "maintenance/update_platform.hpp"

namespace veldan::maintenance {

// The folder of the data directory that holds downloaded versions.
inline constexpr std::string_view DOWNLOADS_FOLDER = "atualizacoes";

class Updater {
public:
    Updater(UpdateConfig config, UpdatePlatform& platform);
    // The program's own: the built-in sources on this system.
    static Updater shipped();

    // {available, current, latest, notes, date, source, kind, can_install, manifest}. Throws
    // UpdateError naming every source's host and failure when none answered.
    core::Json check() const;
    // The manifest at `url`, checked, with `base_url` added.
    core::Json fetch_manifest(const std::string& url) const;
    // Downloads the package for `kind` into `folder` and returns its path once its SHA-256 and
    // size match the manifest; nothing is left behind otherwise.
    std::filesystem::path download(const core::Json& manifest, std::string_view kind,
                                   const std::filesystem::path& folder) const;
    // Fails unless the package carries the running executable's signature (when that has one).
    void check_signature(const std::filesystem::path& package) const;
    // download() followed by check_signature(); a package that fails the check is deleted, so
    // that no rejected package stays runnable under its final name.
    std::filesystem::path fetch_package(const core::Json& manifest, std::string_view kind,
                                        const std::filesystem::path& folder) const;
    // Throws the reason why apply() could not start an installation for `kind` on this system.
    void ensure_installable(std::string_view kind) const;
    // Writes the script and starts it detached: {restarting: true, message}. A Debian package is
    // only handed over: {restarting: false, message with the command that installs it, package}.
    core::Json apply(const std::filesystem::path& package, std::string_view kind) const;

    SignatureInfo authenticode(const std::filesystem::path& path) const;
    // "dev", "portable", "installed" or "standalone" on Windows; "dev" or "deb" elsewhere.
    std::string install_kind() const;
    // {version, build} of the running program; "0.0.0" and 0 without a usable release record.
    core::Json current_release() const;
    // Whether `manifest` publishes a version after the running one.
    bool newer_than_running(const core::Json& manifest) const;

    // The manifest's folder inside `data_dir`.
    static std::filesystem::path download_folder(const std::filesystem::path& data_dir, const core::Json& manifest);

private:
    UpdateConfig config_;
    UpdatePlatform* platform_;
};

}  // namespace veldan::maintenance
