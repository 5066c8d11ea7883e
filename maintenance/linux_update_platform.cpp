// The updater on Linux: the program is installed by the system's packages, so it neither checks
// Authenticode signatures nor runs installation scripts; it only finds out about new versions.
#include <unistd.h>

#include <system_error>

#include "core/release.hpp"
#include "maintenance/update_platform.hpp"

namespace veldan::maintenance {
namespace {

class NoDetachedStart final : public DetachedStartPlatform {
public:
    std::uint32_t create_detached(const std::string&, const std::string&, bool) override {
        return static_cast<std::uint32_t>(ENOSYS);
    }
};

class LinuxUpdatePlatform final : public UpdatePlatform {
public:
    bool is_windows() const override { return false; }
    bool development_run() const override { return core::development_run(); }
    std::filesystem::path executable() const override { return core::running_executable(); }
    std::filesystem::path release_file() const override { return core::resource(core::RELEASE_FILE); }
    std::vector<std::uint32_t> process_ids() const override {
        return {static_cast<std::uint32_t>(getpid()), static_cast<std::uint32_t>(getppid())};
    }
    std::string powershell() const override { return {}; }
    devices::ProcessRun run_hidden(const std::string&, const std::vector<std::string>&,
                                   std::chrono::milliseconds) override {
        return {};
    }
    DetachedStartPlatform& detached() override { return none_; }

private:
    NoDetachedStart none_;
};

}  // namespace

UpdatePlatform& system_update_platform() {
    static LinuxUpdatePlatform platform;
    return platform;
}

}  // namespace veldan::maintenance
