#include "core/fs_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace veldan::core::fs {
namespace {

// A folder held open by its descriptor, closed however the sweep ends.
class Folder {
public:
    // `at` may be AT_FDCWD; the folder is not opened through a link.
    Folder(int at, const char* name) {
        do {
            fd_ = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
    }
    ~Folder() {
        if (fd_ >= 0) ::close(fd_);
    }
    Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Folder& operator=(Folder&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

class Listing {
public:
    explicit Listing(const Folder& folder) {
        // A descriptor of its own: the folder's stays for the removals, so every name is taken
        // in the folder that was listed.
        const int fd = ::dup(folder.fd());
        if (fd < 0) return;
        dir_ = ::fdopendir(fd);
        if (!dir_) ::close(fd);
    }
    ~Listing() {
        if (dir_) ::closedir(dir_);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    DIR* dir() const { return dir_; }

private:
    DIR* dir_ = nullptr;
};

}  // namespace

std::size_t remove_files_beneath(const Path& root, const Path& relative,
                                 const std::function<bool(std::string_view name)>& wanted) noexcept {
    try {
        if (root.native().find('\0') != std::string::npos) return 0;
        Folder folder(AT_FDCWD, root.c_str());
        for (const auto& segment : relative) {
            const std::string name = segment.string();
            if (name.empty() || name == ".") continue;
            // Only names below the root: never up, never from the top of the disk.
            if (name == ".." || name == "/" || name.find('\0') != std::string::npos) return 0;
            if (!folder.is_open()) return 0;
            folder = Folder(folder.fd(), name.c_str());
        }
        if (!folder.is_open()) return 0;
        std::vector<std::string> chosen;
        {
            const Listing listing(folder);
            if (!listing.dir()) return 0;
            while (const dirent* entry = ::readdir(listing.dir())) {
                const std::string_view name(entry->d_name);
                if (name != "." && name != ".." && wanted(name)) chosen.emplace_back(name);
            }
        }
        std::size_t removed = 0;
        for (const auto& name : chosen) {
            struct stat st {};
            if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            if (::unlinkat(folder.fd(), name.c_str(), 0) == 0) ++removed;
        }
        return removed;
    } catch (...) {
        // Only memory for the names can run out; a sweep that cannot run leaves the files.
        return 0;
    }
}

}  // namespace veldan::core::fs
