#pragma once
#include <string>
#include <vector>

namespace veldan::cli {

// `veldan-cli backup SOURCE --dest DIR ...`: prepares, queues and follows one job through the
// workflow, as the desktop would; returns the exit status.
int backup_command(const std::vector<std::string>& args);

}  // namespace veldan::cli
