// The single-instance mark and bringing the running workspace forward, on Windows (kernel32,
// user32).
#ifdef _WIN32

#include "core/win32.hpp"

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "desktop/single_instance.hpp"

namespace veldan::desktop {

std::string single_instance_name(const std::filesystem::path& data_dir) {
    const std::string folder = core::lower(core::narrow(data_dir.native()));
    return "Local\\VELDAN_Pro_Suite_" + core::sha256_hex(folder).substr(0, 20);
}

bool acquire_single_instance(const std::filesystem::path& data_dir) {
    // Never waited on or owned: the mutex's existence alone marks the data directory.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, core::widen(single_instance_name(data_dir)).c_str());
    if (mutex == nullptr) return true;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return false;
    }
    // Left open on purpose: the system closes it when this process ends.
    return true;
}

bool focus_existing_window(std::string_view title) {
    HWND window = FindWindowW(nullptr, core::widen(title).c_str());
    if (window == nullptr) return false;
    ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
}

}  // namespace veldan::desktop

#endif
