#include "engine/storage.hpp"

#include <cstdlib>

#include "core/fs.hpp"

namespace veldan::engine {

std::filesystem::path locate_data_dir(const std::optional<std::filesystem::path>& executable_dir,
                                      const std::optional<std::string>& local_app_data) {
    if (executable_dir && core::fs::status(*executable_dir / "portable.flag").kind == core::fs::Kind::regular) {
        return *executable_dir / "data";
    }
    if (local_app_data && !local_app_data->empty()) return std::filesystem::path(*local_app_data) / "VELDAN";
    return core::fs::home_directory() / ".local" / "share" / "VELDAN";
}

std::filesystem::path data_dir() {
    std::optional<std::filesystem::path> executable_dir;
    std::error_code error;
    const auto executable = std::filesystem::canonical("/proc/self/exe", error);
    if (!error) executable_dir = executable.parent_path();
    std::optional<std::string> local_app_data;
    if (const char* value = std::getenv("LOCALAPPDATA")) local_app_data = value;
    const auto path = locate_data_dir(executable_dir, local_app_data);
    core::fs::make_directories(path);
    return path;
}

}  // namespace veldan::engine
