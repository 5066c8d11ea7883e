// Console programs run to their end with their output captured (kernel32).
#ifdef _WIN32

#include "core/win32.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "devices/windows_command_line.hpp"
#include "devices/windows_process.hpp"

namespace veldan::devices {
namespace {

using core::OwnedHandle;

// How often the pipes are emptied while the program runs.
constexpr DWORD POLL_MILLISECONDS = 10;
constexpr DWORD PIPE_BUFFER = 64 * 1024;

// Moves what `pipe` holds at this moment into `into`, without waiting for more; false when it
// held nothing.
bool take_available(HANDLE pipe, std::string& into) {
    char buffer[4096];
    DWORD available = 0;
    bool took = false;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        DWORD count = 0;
        if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &count, nullptr) || count == 0) break;
        into.append(buffer, count);
        took = true;
    }
    return took;
}

// The attribute list that lets a child inherit exactly the given handles. Without it a child
// inherits every inheritable handle of the process, among them the pipe ends of a run that
// another thread starts at the same moment.
class InheritedHandles {
public:
    explicit InheritedHandles(std::array<HANDLE, 3> handles) : handles_(handles) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<unsigned char[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       sizeof(HANDLE) * handles_.size(), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list_);
            list_ = nullptr;
        }
    }
    ~InheritedHandles() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    // Null when the list could not be built.
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::array<HANDLE, 3> handles_;
    std::unique_ptr<unsigned char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

ProcessRun run_hidden(const std::string& program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds limit) {
    ProcessRun run;
    if (program.empty()) return run;

    // The child's ends are inheritable; ours are not, or the pipes would never report their end.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE output_ends[2] = {};
    HANDLE error_ends[2] = {};
    if (!CreatePipe(&output_ends[0], &output_ends[1], &inheritable, PIPE_BUFFER)) return run;
    OwnedHandle output_read(output_ends[0]);
    OwnedHandle output_write(output_ends[1]);
    if (!CreatePipe(&error_ends[0], &error_ends[1], &inheritable, PIPE_BUFFER)) return run;
    OwnedHandle error_read(error_ends[0]);
    OwnedHandle error_write(error_ends[1]);
    OwnedHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, 0, nullptr));
    if (!input.valid() || !SetHandleInformation(output_read.get(), HANDLE_FLAG_INHERIT, 0) ||
        !SetHandleInformation(error_read.get(), HANDLE_FLAG_INHERIT, 0)) {
        return run;
    }
    const InheritedHandles inherited({input.get(), output_write.get(), error_write.get()});
    if (inherited.get() == nullptr) return run;

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output_write.get();
    startup.StartupInfo.hStdError = error_write.get();
    startup.lpAttributeList = inherited.get();
    PROCESS_INFORMATION process{};
    const std::wstring application = core::widen(program);
    std::wstring command_line = core::widen(windows_command_line(program, arguments));
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        &process)) {
        return run;
    }
    run.started = true;
    OwnedHandle child(process.hProcess);
    OwnedHandle child_thread(process.hThread);
    output_write.reset();
    error_write.reset();
    input.reset();

    // Both pipes are emptied while the child runs: a full pipe would stop it before it ends.
    // Nothing waits for a pipe's end, which a process the child started, still holding the
    // pipe, would put off for as long as it runs, past the time limit.
    std::string output;
    std::string errors;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (bool took = false; WaitForSingleObject(child.get(), took ? 0 : POLL_MILLISECONDS) != WAIT_OBJECT_0;) {
        took = take_available(output_read.get(), output);
        took = take_available(error_read.get(), errors) || took;
        if (std::chrono::steady_clock::now() >= deadline) {
            TerminateProcess(child.get(), 1);
            WaitForSingleObject(child.get(), INFINITE);
            run.timed_out = true;
            break;
        }
    }
    // Everything the child wrote before it ended is in the pipes by now.
    take_available(output_read.get(), output);
    take_available(error_read.get(), errors);
    DWORD exit_code = 0;
    GetExitCodeProcess(child.get(), &exit_code);
    run.exit_code = exit_code;
    run.output = core::narrow(core::widen(output, CP_OEMCP));
    return run;
}

std::string system_powershell() {
    wchar_t folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    return core::narrow(std::wstring_view(folder, length)) + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

}  // namespace veldan::devices

#endif
