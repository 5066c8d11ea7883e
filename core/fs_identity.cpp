// Which folder or file a path names on disk, whatever its spelling, links or mounts.
#include <sys/stat.h>

#include <cerrno>

#include "core/errors.hpp"
#include "core/fs_identity.hpp"

namespace veldan::core::fs {

std::optional<Identity> identity(const Path& path) {
    // A name with an embedded NUL names nothing on disk.
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw_io(errno, path.string());
    }
    return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace veldan::core::fs
