#pragma once
#include <string>
#include <vector>

namespace veldan::cli {

// `veldan-cli engine run CONFIG` and `veldan-cli engine verify REPORT`; returns the exit status.
int engine_command(const std::vector<std::string>& args);

}  // namespace veldan::cli
