// The ejection calls answered by Windows itself: Configuration Manager (cfgmgr32), volume
// requests (kernel32) and the system's PowerShell.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <cfgmgr32.h>

#include <cwchar>
#include <functional>
#include <string>
#include <thread>

#include "devices/eject_platform.hpp"
#include "devices/win32_text.hpp"
#include "devices/windows_command_line.hpp"
#include "devices/windows_ejection.hpp"

namespace veldan::devices {
namespace {

// Request codes as Windows defines them.
constexpr DWORD LOCK_VOLUME_REQUEST = 0x90018;
constexpr DWORD DISMOUNT_VOLUME_REQUEST = 0x90020;
constexpr DWORD MEDIA_REMOVAL_REQUEST = 0x2D4804;
constexpr DWORD EJECT_MEDIA_REQUEST = 0x2D4808;
constexpr ULONG CAPABILITIES_PROPERTY = 0x10;
constexpr ULONG ID_BUFFER_LENGTH = 512;
constexpr CONFIGRET NO_SUCH_NODE = 0x0D;

// Closes a handle when the scope ends; null and INVALID_HANDLE_VALUE mean none.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void reset() {
        if (valid()) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_;
};

class Win32EjectVolume final : public EjectVolume {
public:
    explicit Win32EjectVolume(HANDLE volume) : volume_(volume) {}

    void flush() override { FlushFileBuffers(volume_.get()); }
    bool lock() override { return control(LOCK_VOLUME_REQUEST, nullptr, 0); }
    bool dismount() override { return control(DISMOUNT_VOLUME_REQUEST, nullptr, 0); }
    bool allow_removal() override {
        // PREVENT_MEDIA_REMOVAL: one byte, 0 for "removal allowed".
        BYTE prevent = 0;
        return control(MEDIA_REMOVAL_REQUEST, &prevent, sizeof prevent);
    }
    bool eject_media() override { return control(EJECT_MEDIA_REQUEST, nullptr, 0); }

private:
    bool control(DWORD code, void* input, DWORD input_size) {
        DWORD returned = 0;
        return DeviceIoControl(volume_.get(), code, input, input_size, nullptr, 0, &returned, nullptr) != 0;
    }

    OwnedHandle volume_;
};

// Reads a pipe to its end.
void drain(HANDLE pipe, std::string& into) {
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) into.append(buffer, count);
}

// The system's own PowerShell by full path: a bare "powershell.exe" would also be looked for
// in the current folder, which may be the card.
std::string system_powershell() {
    wchar_t folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    return narrow(folder, length) + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

class Win32EjectPlatform final : public EjectPlatform {
public:
    NodeLookup locate_node(const std::string& device_id) override {
        // An empty id names the root of the device tree, never a card.
        std::wstring id = widen(device_id);
        if (id.empty()) return NodeLookup{NO_SUCH_NODE, 0};
        DEVINST node = 0;
        const CONFIGRET status = CM_Locate_DevNodeW(&node, id.data(), 0);
        return NodeLookup{static_cast<std::uint32_t>(status), static_cast<DeviceNode>(node)};
    }

    std::optional<std::string> node_id(DeviceNode node) override {
        wchar_t id[ID_BUFFER_LENGTH] = {};
        if (CM_Get_Device_IDW(node, id, ID_BUFFER_LENGTH, 0) != CR_SUCCESS) return std::nullopt;
        return narrow(id, wcsnlen(id, ID_BUFFER_LENGTH));
    }

    std::optional<std::uint32_t> node_capabilities(DeviceNode node) override {
        ULONG capabilities = 0;
        ULONG length = sizeof capabilities;
        if (CM_Get_DevNode_Registry_PropertyW(node, CAPABILITIES_PROPERTY, nullptr, &capabilities, &length, 0) !=
            CR_SUCCESS) {
            return std::nullopt;
        }
        return capabilities;
    }

    std::optional<DeviceNode> parent_node(DeviceNode node) override {
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return std::nullopt;
        return parent;
    }

    EjectAnswer request_device_eject(DeviceNode node) override {
        // Asking for the veto also keeps Windows from showing a dialog of its own.
        PNP_VETO_TYPE veto = PNP_VetoTypeUnknown;
        wchar_t name[ID_BUFFER_LENGTH] = {};
        const CONFIGRET result = CM_Request_Device_EjectW(node, &veto, name, ID_BUFFER_LENGTH, 0);
        return EjectAnswer{static_cast<std::uint32_t>(result), static_cast<std::uint32_t>(veto),
                           narrow(name, wcsnlen(name, ID_BUFFER_LENGTH))};
    }

    std::unique_ptr<EjectVolume> open_volume(const std::string& device_path) override {
        HANDLE volume = CreateFileW(widen(device_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (volume == nullptr || volume == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<Win32EjectVolume>(volume);
    }

    ProcessRun run_powershell(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) override {
        ProcessRun run;
        const std::string program = system_powershell();
        if (program.empty()) return run;

        // The child's ends are inherited; ours are not, or the pipes would never report their end.
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE output_ends[2] = {};
        HANDLE error_ends[2] = {};
        if (!CreatePipe(&output_ends[0], &output_ends[1], &inherited, 0)) return run;
        OwnedHandle output_read(output_ends[0]);
        OwnedHandle output_write(output_ends[1]);
        if (!CreatePipe(&error_ends[0], &error_ends[1], &inherited, 0)) return run;
        OwnedHandle error_read(error_ends[0]);
        OwnedHandle error_write(error_ends[1]);
        OwnedHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                      OPEN_EXISTING, 0, nullptr));
        if (!input.valid() || !SetHandleInformation(output_read.get(), HANDLE_FLAG_INHERIT, 0) ||
            !SetHandleInformation(error_read.get(), HANDLE_FLAG_INHERIT, 0)) {
            return run;
        }

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input.get();
        startup.hStdOutput = output_write.get();
        startup.hStdError = error_write.get();
        PROCESS_INFORMATION process{};
        const std::wstring application = widen(program);
        std::wstring command_line = widen(windows_command_line(program, arguments));
        if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                            nullptr, nullptr, &startup, &process)) {
            return run;
        }
        run.started = true;
        OwnedHandle child(process.hProcess);
        OwnedHandle child_thread(process.hThread);
        output_write.reset();
        error_write.reset();
        input.reset();

        // Both pipes are read while the child runs: a full pipe would stop it before it ends.
        std::string output;
        std::string errors;
        std::thread output_reader(drain, output_read.get(), std::ref(output));
        std::thread error_reader(drain, error_read.get(), std::ref(errors));
        if (WaitForSingleObject(child.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
            TerminateProcess(child.get(), 1);
            WaitForSingleObject(child.get(), INFINITE);
            run.timed_out = true;
        }
        output_reader.join();
        error_reader.join();
        DWORD exit_code = 0;
        GetExitCodeProcess(child.get(), &exit_code);
        run.exit_code = exit_code;
        // Without a console of its own, PowerShell writes to a pipe in the OEM code page.
        const std::wstring wide = widen(output, CP_OEMCP);
        run.output = narrow(wide.data(), wide.size());
        return run;
    }

    std::string current_directory() override {
        const DWORD needed = GetCurrentDirectoryW(0, nullptr);
        if (needed == 0) return {};
        std::wstring folder(needed, L'\0');
        const DWORD written = GetCurrentDirectoryW(needed, folder.data());
        if (written == 0 || written >= needed) return {};
        return narrow(folder.data(), written);
    }

    bool set_current_directory(const std::string& path) override {
        return SetCurrentDirectoryW(widen(path).c_str()) != 0;
    }

    std::optional<std::string> environment_variable(const std::string& name) override {
        const std::wstring wide_name = widen(name);
        const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
        if (needed == 0) return std::nullopt;
        std::wstring value(needed, L'\0');
        const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
        if (written >= needed) return std::nullopt;
        return narrow(value.data(), written);
    }

    std::string home_folder() override { return environment_variable("USERPROFILE").value_or(""); }

    bool root_exists(const std::string& root) override {
        // A reader without a medium must answer "not there", not raise a "no disk" dialog.
        DWORD previous_mode = 0;
        SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_mode);
        const bool exists = GetFileAttributesW(widen(root).c_str()) != INVALID_FILE_ATTRIBUTES;
        SetThreadErrorMode(previous_mode, nullptr);
        return exists;
    }
};

}  // namespace

EjectPlatform& win32_eject_platform() {
    static Win32EjectPlatform platform;
    return platform;
}

CardEjector& windows_card_ejector() {
    static WindowsCardEjector ejector(win32_drive_platform(), win32_eject_platform(),
                                      [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); });
    return ejector;
}

}  // namespace veldan::devices

#endif
