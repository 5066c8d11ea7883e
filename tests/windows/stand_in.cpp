// A small program the Windows tests start in place of PowerShell, of a second copy of the
// application and of an update script. The first argument says what to do.
#include "core/win32.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/single_instance.hpp"

namespace {

using veldan::core::narrow;

HANDLE open_event(const wchar_t* name) { return OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name); }

// Each argument as it arrived, one line each, in hexadecimal UTF-8 so that the OEM code page
// of the pipe cannot change it.
int print_arguments(int count, wchar_t** arguments) {
    for (int i = 2; i < count; ++i) {
        for (const unsigned char byte : narrow(arguments[i])) std::printf("%02x", byte);
        std::printf("\n");
    }
    return 0;
}

// Holds the data directory and shows a minimised window with the title until told to quit.
int hold(const wchar_t* data_dir, const wchar_t* title, const wchar_t* ready, const wchar_t* quit) {
    if (!veldan::desktop::acquire_single_instance(data_dir)) return 3;
    WNDCLASSW type{};
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"VeldanStandInWindow";
    RegisterClassW(&type);
    HWND window = CreateWindowExW(0, type.lpszClassName, title, WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr,
                                  nullptr, type.hInstance, nullptr);
    if (window == nullptr) return 4;
    ShowWindow(window, SW_SHOWMINIMIZED);
    HANDLE quit_event = open_event(quit);
    SetEvent(open_event(ready));
    // Messages keep flowing, as in the real program, while it waits to be told to quit.
    while (MsgWaitForMultipleObjects(1, &quit_event, FALSE, 60000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    return 0;
}

// Writes `text` to `path`, then sets the event: proof that a detached start arrived whole.
int report(const wchar_t* event, const wchar_t* path, const wchar_t* text) {
    const std::string bytes = narrow(text);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 5;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    SetEvent(open_event(event));
    return 0;
}

// Starts a copy of itself that inherits this program's output and waits for `event`, then
// waits forever itself: the copy keeps the output pipe open after this program is ended.
int spawn(const wchar_t* event) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" wait " + event;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) return 7;
    Sleep(INFINITE);
    return 0;
}

}  // namespace

int wmain(int count, wchar_t** arguments) {
    const std::wstring mode = count > 1 ? arguments[1] : L"";
    if (mode == L"print" && count == 3) {
        std::fputs(narrow(arguments[2]).c_str(), stdout);
        return 0;
    }
    if (mode == L"exit" && count == 3) return _wtoi(arguments[2]);
    if (mode == L"arguments") return print_arguments(count, arguments);
    if (mode == L"flood" && count == 3) {
        // Both streams at once, each far beyond what a pipe holds.
        const std::string block(4096, 'x');
        for (int i = 0; i < _wtoi(arguments[2]); ++i) {
            std::fputs(block.c_str(), stdout);
            std::fputs(block.c_str(), stderr);
        }
        return 0;
    }
    if (mode == L"wait" && count == 3) {
        return WaitForSingleObject(open_event(arguments[2]), 60000) == WAIT_OBJECT_0 ? 0 : 6;
    }
    if (mode == L"spawn" && count == 3) return spawn(arguments[2]);
    if (mode == L"hold" && count == 6) return hold(arguments[2], arguments[3], arguments[4], arguments[5]);
    if (mode == L"report" && count == 5) return report(arguments[2], arguments[3], arguments[4]);
    return 2;
}
