#include "maintenance/directory_link.hpp"

#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#endif

namespace veldan::maintenance {

#ifndef _WIN32
// Links need no privilege here: the only refusals are those of the file system.
std::error_code create_directory_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    if (::symlink(target.c_str(), link.c_str()) == 0) return {};
    return {errno, std::generic_category()};
}

std::filesystem::path test_folder_parent(bool) { return std::filesystem::temp_directory_path(); }
#endif

}  // namespace veldan::maintenance
