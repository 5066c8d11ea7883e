#pragma once
// The one way into the Windows headers: trimmed to the system calls (no winsock, no GDI
// extras) and without the min/max macros that would break std::min and std::max. Also the
// conversions every Windows call needs: Windows speaks UTF-16, the rest of the program UTF-8.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace veldan::core {

// `text` in the given Windows code page (UTF-8 unless told) as UTF-16. Invalid sequences
// become U+FFFD in both directions rather than failing a call that only wanted a label or a
// path.
std::wstring widen(std::string_view text, unsigned code_page = CP_UTF8);
std::string narrow(std::wstring_view text);

// Closes a handle when the scope ends; null and INVALID_HANDLE_VALUE mean none.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset() {
        if (valid()) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_;
};

}  // namespace veldan::core

#endif
