#pragma once
// Runs a program with its arguments as a list, never through a shell, so that no path, commit
// text or setting can change what is run.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tools/interruptions.hpp"

namespace veldan::tools {

struct ProcessResult {
    int status = -1;  // exit status; 128 + the signal number when a signal ended it
    std::string out;
    std::string err;
    // Stopped for running past its time limit.
    bool timed_out = false;
};

struct RunOptions {
    // Watched while the program runs: a signal arriving there stops the program, which is then
    // waited for, and throws Interrupted.
    const Interruptions* interruptions = nullptr;
    // How long the program may run; past it the program is stopped and the result says so.
    std::optional<std::chrono::milliseconds> limit;
};

// Runs argv[0] (looked up in PATH when it has no slash) with the rest as its arguments, with an
// empty standard input and no signals held, and captures both output streams. Throws
// std::system_error when the program cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace veldan::tools
