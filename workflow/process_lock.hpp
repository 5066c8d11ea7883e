#pragma once
// One process per data directory: two managers on one database would both take the same
// queued job and copy it twice. The lock is an advisory lock on a file in the data directory,
// held for as long as the object lives and released by the system if the process dies.
#include <filesystem>
#include <optional>
#include <string_view>

namespace veldan::workflow {

inline constexpr std::string_view ALREADY_OPEN_MESSAGE = "O VELDAN Zud Iriza já está aberto.";
inline constexpr std::string_view LOCK_FILE_NAME = "veldan.lock";

class ProcessLock {
public:
    // Nothing when another process holds the data directory.
    static std::optional<ProcessLock> try_acquire(const std::filesystem::path& data_root);

    ProcessLock(ProcessLock&& other) noexcept;
    ProcessLock& operator=(ProcessLock&& other) noexcept;
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;
    ~ProcessLock();

private:
    explicit ProcessLock(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

}  // namespace veldan::workflow
