// Console programs run to their end with their output captured (kernel32).
#ifdef _WIN32

#include "core/win32.hpp"

#include <array>
#include <functional>
#include <memory>
#include <thread>

#include "devices/windows_command_line.hpp"
#include "devices/windows_process.hpp"

namespace veldan::devices {
namespace {

using core::OwnedHandle;

// Reads a pipe to its end.
void drain(HANDLE pipe, std::string& into) {
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) into.append(buffer, count);
}

// The attribute list that lets a child inherit exactly the given handles. Without it a child
// inherits every inheritable handle of the process, among them the pipe ends of a run that
// another thread starts at the same moment, and that run would then not see its pipes end
// before this child ends too.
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
    if (!CreatePipe(&output_ends[0], &output_ends[1], &inheritable, 0)) return run;
    OwnedHandle output_read(output_ends[0]);
    OwnedHandle output_write(output_ends[1]);
    if (!CreatePipe(&error_ends[0], &error_ends[1], &inheritable, 0)) return run;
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
