#pragma once
// The data directory: the one folder where the application keeps all local state.
#include <filesystem>
#include <optional>
#include <string>

namespace veldan::engine {

// Where the data directory lies, given the running executable's folder (when the program runs
// as a packaged executable) and the LOCALAPPDATA value; nothing is created.
std::filesystem::path locate_data_dir(const std::optional<std::filesystem::path>& executable_dir,
                                      const std::optional<std::string>& local_app_data);

// The data directory, created with its parents when missing.
std::filesystem::path data_dir();

}  // namespace veldan::engine
