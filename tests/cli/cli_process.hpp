#pragma once
// Runs the built veldan-cli the way a user's shell would, capturing what it prints.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace veldan::testing {

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines() const;  // standard output, line by line
};

// `on_line` sees every line of standard output as it arrives, with the child's pid, so a test
// can signal the process at a precise moment.
CliResult run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  const std::string& input = "",
                  const std::function<void(const std::string& line, int pid)>& on_line = {});
// The same for another of our programs, by path.
CliResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& input = "",
                      const std::function<void(const std::string& line, int pid)>& on_line = {});

// In a freshly forked child: sets `env` and becomes veldan-cli with `args`; exits 127 when it
// cannot.
[[noreturn]] void exec_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

}  // namespace veldan::testing
