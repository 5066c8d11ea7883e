#pragma once
// The built veldan application started as a user's session would start it, with its own
// environment; what it writes to standard error is kept.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veldan::testing {

class AppProcess {
public:
    // `env` values replace the inherited ones; an empty value removes the variable.
    AppProcess(const std::map<std::string, std::string>& env, const std::filesystem::path& stderr_file,
               const std::vector<std::string>& args = {});
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    // The exit status once the process ended within `timeout`; nothing while it runs.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    void signal(int number) const;
    std::string err() const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path stderr_file_;
};

}  // namespace veldan::testing
