#include "devices/mount_paths.hpp"

#include <filesystem>

namespace veldan::devices {

bool lies_within(std::string_view path, std::string_view mount_point) {
    while (mount_point.size() > 1 && mount_point.back() == '/') mount_point.remove_suffix(1);
    if (mount_point.empty() || path.substr(0, mount_point.size()) != mount_point) return false;
    if (path.size() == mount_point.size() || mount_point == "/") return true;
    return path[mount_point.size()] == '/';
}

std::string absolute_normal(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return path;
    std::string normal = absolute.lexically_normal().generic_string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

}  // namespace veldan::devices
