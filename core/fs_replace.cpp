// Replacing one named regular file in a chosen folder without writing through anything that
// already sits at that name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "core/fs_identity.hpp"
#include "core/ids.hpp"

namespace veldan::core::fs {
namespace {

constexpr int UNIQUE_NAME_ATTEMPTS = 16;

// Closes the folder however the replacement ends.
class FolderHandle {
public:
    explicit FolderHandle(const Path& folder) : path_(folder) {
        do {
            fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) throw_io(errno, folder.string());
    }
    ~FolderHandle() { ::close(fd_); }
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    int fd() const { return fd_; }
    const Path& path() const { return path_; }

private:
    Path path_;
    int fd_ = -1;
};

// What sits at `name` now, without following a link.
Replaced examine(const FolderHandle& folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Replaced::written;
        throw_io(errno, (folder.path() / name).string());
    }
    if (S_ISLNK(st.st_mode)) return Replaced::link;
    return S_ISREG(st.st_mode) ? Replaced::written : Replaced::not_regular;
}

void write_fd(int fd, std::string_view content, const Path& shown) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_io(errno, shown.string());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) throw_io(errno, shown.string());
}

}  // namespace

Replaced replace_regular_file(const Path& target, std::string_view content) {
    if (target.native().find('\0') != std::string::npos) throw std::invalid_argument("embedded null character in path");
    const std::string name = target.filename().string();
    // A name ending in "/" (or "." and "..") names a folder, never a file to replace.
    if (name.empty() || name == "." || name == "..") return Replaced::not_regular;
    const FolderHandle folder(target.has_parent_path() ? target.parent_path() : Path("."));
    if (const Replaced found = examine(folder, name); found != Replaced::written) return found;

    // A name of our own, so nobody's file is truncated, and short, so it fits wherever the
    // target's name fits.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = ".veldan-" + new_id() + ".tmp";
        fd = ::openat(folder.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && (errno != EEXIST || attempt + 1 == UNIQUE_NAME_ATTEMPTS)) {
            throw_io(errno, (folder.path() / temporary).string());
        }
    }
    try {
        write_fd(fd, content, folder.path() / temporary);
        if (::close(std::exchange(fd, -1)) != 0) throw_io(errno, (folder.path() / temporary).string());
        // Looked at again just before the rename: something put there meanwhile is left alone.
        // The rename itself replaces the name, never what a link there points to.
        const Replaced found = examine(folder, name);
        if (found != Replaced::written) {
            ::unlinkat(folder.fd(), temporary.c_str(), 0);
            return found;
        }
        if (::renameat(folder.fd(), temporary.c_str(), folder.fd(), name.c_str()) != 0) {
            throw_io(errno, target.string());
        }
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlinkat(folder.fd(), temporary.c_str(), 0);
        throw;
    }
    ::fsync(folder.fd());
    return Replaced::written;
}

}  // namespace veldan::core::fs
