// Detached process start on Windows (kernel32).
#ifdef _WIN32

#include "core/win32.hpp"

#include "maintenance/detached_start.hpp"

namespace veldan::maintenance {
namespace {

class Win32DetachedStart final : public DetachedStartPlatform {
public:
    std::uint32_t create_detached(const std::string& program, const std::string& command_line,
                                  bool break_away) override {
        DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
        if (break_away) flags |= CREATE_BREAKAWAY_FROM_JOB;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        const std::wstring application = core::widen(program);
        std::wstring line = core::widen(command_line);
        if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                            &startup, &process)) {
            const DWORD error = GetLastError();
            return error != 0 ? error : ERROR_GEN_FAILURE;
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return 0;
    }
};

}  // namespace

DetachedStartPlatform& win32_detached_start() {
    static Win32DetachedStart platform;
    return platform;
}

}  // namespace veldan::maintenance

#endif
