// The updater's system on Windows (kernel32): the packaged executable, its process and its
// parent, and PowerShell for signatures and the installation scripts.
#ifdef _WIN32

#include "core/win32.hpp"

#include <tlhelp32.h>

#include <system_error>

#include "maintenance/update_platform.hpp"

namespace veldan::maintenance {
namespace {

std::filesystem::path module_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::error_code error;
    const auto real = std::filesystem::canonical(std::filesystem::path(buffer), error);
    return error ? std::filesystem::path(buffer) : real;
}

std::uint32_t parent_id(DWORD self) {
    core::OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == INVALID_HANDLE_VALUE || snapshot.get() == nullptr) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
    }
    return 0;
}

class Win32UpdatePlatform final : public UpdatePlatform {
public:
    bool is_windows() const override { return true; }
    // The Windows build is always the packaged program.
    bool development_run() const override { return false; }
    std::filesystem::path executable() const override { return module_path(); }
    std::filesystem::path release_file() const override { return module_path().parent_path() / "release.json"; }
    std::vector<std::uint32_t> process_ids() const override {
        const DWORD self = GetCurrentProcessId();
        std::vector<std::uint32_t> ids{self};
        if (const std::uint32_t parent = parent_id(self); parent != 0) ids.push_back(parent);
        return ids;
    }
    std::string powershell() const override { return devices::system_powershell(); }
    devices::ProcessRun run_hidden(const std::string& program, const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds limit) override {
        return devices::run_hidden(program, arguments, limit);
    }
    DetachedStartPlatform& detached() override { return win32_detached_start(); }
};

}  // namespace

UpdatePlatform& system_update_platform() {
    static Win32UpdatePlatform platform;
    return platform;
}

}  // namespace veldan::maintenance

#endif
