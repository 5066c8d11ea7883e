// Elevated start through the shell's "runas" verb (shell32, kernel32).
#ifdef _WIN32

#include "core/win32.hpp"
#include <objbase.h>
#include <shellapi.h>

#include "maintenance/elevated_start.hpp"

namespace veldan::maintenance {
namespace {

class Win32ElevatedProcess final : public ElevatedProcess {
public:
    explicit Win32ElevatedProcess(HANDLE process) : process_(process) {}

    bool wait(std::chrono::milliseconds limit) override {
        return WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    }

    ExitStatus exit_status() override {
        DWORD code = 0;
        if (!GetExitCodeProcess(process_.get(), &code)) return {GetLastError(), 0};
        return {0, code};
    }

private:
    core::OwnedHandle process_;
};

class Win32Elevation final : public ElevationPlatform {
public:
    ElevationLaunch start_as_administrator(const std::string& program, const std::string& parameters,
                                           const std::string& directory) override {
        // The shell may hand the start to its extensions, which expect COM on the calling thread.
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        const std::wstring file = core::widen(program);
        const std::wstring arguments = core::widen(parameters);
        const std::wstring folder = core::widen(directory);
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        // Hand back the process, and return only once the start is done, the prompt included.
        info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
        info.lpVerb = L"runas";
        info.lpFile = file.c_str();
        info.lpParameters = arguments.c_str();
        info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
        info.nShow = SW_HIDE;
        ElevationLaunch launch;
        if (!ShellExecuteExW(&info)) {
            const DWORD error = GetLastError();
            launch.error = error != 0 ? error : ERROR_GEN_FAILURE;
        } else if (info.hProcess != nullptr) {
            launch.process = std::make_unique<Win32ElevatedProcess>(info.hProcess);
        }
        if (SUCCEEDED(com)) CoUninitialize();
        return launch;
    }
};

}  // namespace

ElevationPlatform& win32_elevation() {
    static Win32Elevation platform;
    return platform;
}

}  // namespace veldan::maintenance

#endif
