#pragma once
// Runs a program with its arguments as a list, never through a shell, so that no path, commit
// text or setting can change what is run.
#include <string>
#include <vector>

namespace veldan::tools {

struct ProcessResult {
    int status = -1;  // exit status; 128 + the signal number when a signal ended it
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up in PATH when it has no slash) with the rest as its arguments, with an
// empty standard input, and captures both output streams. Throws std::system_error when the
// program cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv);

}  // namespace veldan::tools
