// The drive queries answered by Windows itself (kernel32).
#ifdef _WIN32

#include "core/win32.hpp"
#include <winioctl.h>

#include <cwchar>
#include <string>

#include "devices/drive_platform.hpp"

namespace veldan::devices {
namespace {

using core::narrow;
using core::widen;

class Win32DrivePlatform final : public DrivePlatform {
public:
    std::uint32_t logical_drives() override { return GetLogicalDrives(); }

    DriveType drive_type(const std::string& root) override {
        return static_cast<DriveType>(GetDriveTypeW(widen(root).c_str()));
    }

    std::optional<VolumeInformation> volume_information(const std::string& root) override {
        wchar_t label[256] = {};
        DWORD serial = 0;
        if (!GetVolumeInformationW(widen(root).c_str(), label, 256, &serial, nullptr, nullptr, nullptr, 0)) {
            return std::nullopt;
        }
        return VolumeInformation{narrow(std::wstring_view(label, wcsnlen(label, 256))), serial};
    }

    std::optional<VolumeSpace> volume_space(const std::string& root) override {
        ULARGE_INTEGER total{};
        ULARGE_INTEGER free_bytes{};
        // The total free bytes of the volume, not the caller's quota share of them.
        if (!GetDiskFreeSpaceExW(widen(root).c_str(), nullptr, &total, &free_bytes)) return std::nullopt;
        return VolumeSpace{total.QuadPart, free_bytes.QuadPart};
    }

    std::optional<std::uint32_t> device_number(const std::string& device_path) override {
        // No read or write access: a query-only handle that does not mount or lock anything.
        HANDLE device = CreateFileW(widen(device_path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (device == nullptr || device == INVALID_HANDLE_VALUE) return std::nullopt;
        STORAGE_DEVICE_NUMBER number{};
        DWORD returned = 0;
        const BOOL answered = DeviceIoControl(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                              sizeof number, &returned, nullptr);
        CloseHandle(device);
        if (!answered) return std::nullopt;
        return number.DeviceNumber;
    }

    std::string full_path(const std::string& path) override {
        const std::wstring wide = widen(path);
        const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
        if (needed == 0) return path;
        std::wstring buffer(needed, L'\0');
        const DWORD written = GetFullPathNameW(wide.c_str(), needed, buffer.data(), nullptr);
        // The current directory may have changed between the two calls and need more room.
        if (written == 0 || written >= needed) return path;
        return narrow(std::wstring_view(buffer.data(), written));
    }
};

}  // namespace

DrivePlatform& win32_drive_platform() {
    static Win32DrivePlatform platform;
    return platform;
}

}  // namespace veldan::devices

#endif
