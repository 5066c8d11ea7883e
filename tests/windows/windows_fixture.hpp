#pragma once
// What the Windows tests share: the stand-in program beside the test executable, named events
// for talking to the processes they start, and whether Wine is the one answering.
#include "core/win32.hpp"

#include <atomic>
#include <filesystem>
#include <string>

namespace veldan::windows_tests {

// Wine's ntdll exports its version; Windows' does not.
inline bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

inline std::filesystem::path executable_folder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path();
}

inline std::string stand_in() { return core::narrow((executable_folder() / "veldan_stand_in.exe").native()); }

// A name no other test or run uses.
inline std::string unique_name(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

// A named manual-reset event, closed at the end of the scope.
class NamedEvent {
public:
    explicit NamedEvent(const std::string& prefix)
        : name_(unique_name("Local\\veldan-test-" + prefix)),
          handle_(CreateEventW(nullptr, TRUE, FALSE, core::widen(name_).c_str())) {}

    const std::string& name() const { return name_; }
    void set() { SetEvent(handle_.get()); }
    // True when it was set within `milliseconds`.
    bool wait(DWORD milliseconds) { return WaitForSingleObject(handle_.get(), milliseconds) == WAIT_OBJECT_0; }

private:
    std::string name_;
    core::OwnedHandle handle_;
};

// A fresh folder under the system's temporary folder, removed with what it holds.
class TempFolder {
public:
    TempFolder() : path_(std::filesystem::temp_directory_path() / unique_name("veldan-test")) {
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace veldan::windows_tests
