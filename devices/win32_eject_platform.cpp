// The ejection calls answered by Windows itself: Configuration Manager (cfgmgr32), volume
// requests (kernel32) and the system's PowerShell.
#ifdef _WIN32

#include "core/win32.hpp"
#include <cfgmgr32.h>

#include <cwchar>
#include <string>
#include <thread>

#include "devices/eject_platform.hpp"
#include "devices/windows_ejection.hpp"
#include "devices/windows_process.hpp"

namespace veldan::devices {
namespace {

using core::narrow;
using core::OwnedHandle;
using core::widen;

// Request codes as Windows defines them.
constexpr DWORD LOCK_VOLUME_REQUEST = 0x90018;
constexpr DWORD DISMOUNT_VOLUME_REQUEST = 0x90020;
constexpr DWORD MEDIA_REMOVAL_REQUEST = 0x2D4804;
constexpr DWORD EJECT_MEDIA_REQUEST = 0x2D4808;
constexpr ULONG CAPABILITIES_PROPERTY = 0x10;
constexpr ULONG ID_BUFFER_LENGTH = 512;
constexpr CONFIGRET NO_SUCH_NODE = 0x0D;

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
        return narrow(std::wstring_view(id, wcsnlen(id, ID_BUFFER_LENGTH)));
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
                           narrow(std::wstring_view(name, wcsnlen(name, ID_BUFFER_LENGTH)))};
    }

    std::unique_ptr<EjectVolume> open_volume(const std::string& device_path) override {
        HANDLE volume = CreateFileW(widen(device_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (volume == nullptr || volume == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<Win32EjectVolume>(volume);
    }

    ProcessRun run_powershell(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) override {
        return run_hidden(system_powershell(), arguments, limit);
    }

    std::string current_directory() override {
        const DWORD needed = GetCurrentDirectoryW(0, nullptr);
        if (needed == 0) return {};
        std::wstring folder(needed, L'\0');
        const DWORD written = GetCurrentDirectoryW(needed, folder.data());
        if (written == 0 || written >= needed) return {};
        return narrow(std::wstring_view(folder.data(), written));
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
        return narrow(std::wstring_view(value.data(), written));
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
