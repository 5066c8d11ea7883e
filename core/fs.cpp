#include "core/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "core/errors.hpp"

namespace veldan::core::fs {
namespace {

constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;

Status from_stat(const struct stat& st) {
    Status out;
    if (S_ISREG(st.st_mode)) {
        out.kind = Kind::regular;
    } else if (S_ISDIR(st.st_mode)) {
        out.kind = Kind::directory;
    } else if (S_ISLNK(st.st_mode)) {
        out.kind = Kind::symlink;
    } else {
        out.kind = Kind::other;
    }
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * NS_PER_SECOND + st.st_mtim.tv_nsec;
    out.accessed_ns = static_cast<std::int64_t>(st.st_atim.tv_sec) * NS_PER_SECOND + st.st_atim.tv_nsec;
    out.mode = st.st_mode & 07777;
    return out;
}

// A path with an embedded NUL would silently name a different file at the system call.
const char* c_path(const Path& path) {
    if (path.native().find('\0') != std::string::npos) {
        throw std::invalid_argument("embedded null character in path");
    }
    return path.c_str();
}

// Times before 1970 are negative; the nanoseconds must still be 0 to 999999999.
struct timespec to_timespec(std::int64_t ns) {
    std::int64_t seconds = ns / NS_PER_SECOND;
    std::int64_t rest = ns % NS_PER_SECOND;
    if (rest < 0) {
        rest += NS_PER_SECOND;
        --seconds;
    }
    struct timespec out {};
    out.tv_sec = static_cast<time_t>(seconds);
    out.tv_nsec = static_cast<long>(rest);
    return out;
}

int open_or_throw(const Path& path, int flags, mode_t mode = 0666) {
    int fd;
    const char* name = c_path(path);
    do {
        fd = ::open(name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_io(errno, path.string());
    return fd;
}

Path expand_home(const std::string& text) {
    if (text == "~") return home_directory();
    if (text.rfind("~/", 0) == 0) return home_directory() / text.substr(2);
    return Path(text);
}

}  // namespace

Status status(const Path& path, bool follow) {
    struct stat st {};
    const int rc = follow ? ::stat(c_path(path), &st) : ::lstat(c_path(path), &st);
    if (rc != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Status{};
        throw_io(errno, path.string());
    }
    return from_stat(st);
}

Status existing_status(const Path& path) {
    struct stat st {};
    if (::stat(c_path(path), &st) != 0) throw_io(errno, path.string());
    return from_stat(st);
}

bool is_link(const Path& path) { return status(path, false).kind == Kind::symlink; }

bool exists_no_follow(const Path& path) { return status(path, false).kind != Kind::missing; }

File::File(File&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      offset_(other.offset_),
      direct_(other.direct_),
      direct_size_(other.direct_size_) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        offset_ = other.offset_;
        direct_ = other.direct_;
        direct_size_ = other.direct_size_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

File File::open_read(const Path& path) {
    File file(open_or_throw(path, O_RDONLY), path);
    ::posix_fadvise(file.fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

File File::open_read_beneath(const Path& root, const Path& relative) {
    const int folder = open_or_throw(root, O_RDONLY | O_DIRECTORY);
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, folder, c_path(relative), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    const int error = errno;
    ::close(folder);
    if (fd < 0) throw_io(error, (root / relative).string());
    return File(static_cast<int>(fd), root / relative);
}

File File::from_device(int fd, Path path, bool direct) {
    File file(fd, std::move(path));
    if (direct) {
        file.direct_ = true;
        file.direct_size_ = file.status().size;
    } else {
        ::posix_fadvise(file.fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        file.evict_cache();
    }
    return file;
}

File File::open_read_from_device(const Path& path) {
    const char* name = c_path(path);
    int fd;
    do {
        fd = ::open(name, O_RDONLY | O_DIRECT | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return from_device(fd, path, true);
    if (errno != EINVAL) throw_io(errno, path.string());
    return from_device(open_or_throw(path, O_RDONLY), path, false);
}

File File::create_exclusive(const Path& path) { return File(open_or_throw(path, O_WRONLY | O_CREAT | O_EXCL), path); }

File File::create_exclusive_direct(const Path& path) {
    File file = create_exclusive(path);
    // Switched on after the exclusive creation: a file system without direct I/O must not
    // make us create the name twice.
    const int flags = ::fcntl(file.fd_, F_GETFL);
    file.direct_ = flags >= 0 && ::fcntl(file.fd_, F_SETFL, flags | O_DIRECT) == 0;
    return file;
}

File File::create_truncate(const Path& path) { return File(open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC), path); }

File File::open_append(const Path& path) { return File(open_or_throw(path, O_WRONLY | O_CREAT | O_APPEND), path); }

std::size_t File::read(void* buffer, std::size_t length) {
    std::size_t total = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (total < length) {
        std::size_t ask = length - total;
        if (direct_) {
            // A direct read of a whole block from a small file has the system fill the rest of
            // the block past its end with zeros: ask for what the file holds, rounded to pages,
            // and for one page once at its end, which also finds a file that has grown.
            constexpr std::uint64_t PAGE = 4096;
            const std::uint64_t at = offset_ + total;
            const std::uint64_t left = direct_size_ > at ? direct_size_ - at : 0;
            ask = static_cast<std::size_t>(std::min<std::uint64_t>(ask, std::max(PAGE, (left + PAGE - 1) / PAGE * PAGE)));
        }
        const ssize_t n = ::read(fd_, bytes + total, ask);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A device with larger sectors than we align to refuses direct reads: drop what the
            // cache holds of the file and read through it.
            if (errno == EINVAL && direct_) {
                stop_direct();
                evict_cache();
                continue;
            }
            throw_io(errno, path_.string());
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        // Read around the cache, a short count is the end of the file; asking again from an
        // unaligned place would only be refused.
        if (direct_ && static_cast<std::size_t>(n) < ask) break;
    }
    offset_ += total;
    return total;
}

void File::read_ahead(std::size_t length) noexcept {
    if (direct_) return;
    ::posix_fadvise(fd_, static_cast<off_t>(offset_), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

void File::write_all(const void* data, std::size_t length) {
    constexpr std::uintptr_t ALIGNMENT = 4096;
    if (direct_ && (reinterpret_cast<std::uintptr_t>(data) % ALIGNMENT != 0 || length % ALIGNMENT != 0 ||
                    offset_ % ALIGNMENT != 0)) {
        stop_direct();
    }
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd_, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A device with larger sectors than we align to refuses direct writes; the cache
            // takes them instead.
            if (errno == EINVAL && direct_) {
                stop_direct();
                continue;
            }
            throw_io(errno, path_.string());
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
        offset_ += static_cast<std::uint64_t>(n);
    }
}

void File::stop_direct() {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) throw_io(errno, path_.string());
    direct_ = false;
}

void File::sync() {
    if (::fsync(fd_) != 0) throw_io(errno, path_.string());
}

void File::evict_cache() noexcept { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED); }

Status File::status() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw_io(errno, path_.string());
    return from_stat(st);
}

void File::close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw_io(errno, path_.string());
}

HeldFolder HeldFolder::open(const Path& path) {
    try {
        return HeldFolder(open_or_throw(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW), path);
    } catch (const std::system_error& error) {
        // A link met with O_DIRECTORY is refused as no folder; it is a link all the same.
        if (error.code().value() == ENOTDIR && is_link(path)) throw_io(ELOOP, path.string());
        throw;
    }
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

HeldFolder::~HeldFolder() {
    if (fd_ >= 0) ::close(fd_);
}

int HeldFolder::open_inside(const Path& relative, std::uint64_t flags) const {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, fd_, c_path(relative), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

Status HeldFolder::status_inside(const Path& relative) const {
    // A path handle reads the status without opening the file itself; at a link it holds the link.
    const int fd = open_inside(relative, O_PATH | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Status{};
        throw_io(errno, (path_ / relative).string());
    }
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    const int error = errno;
    ::close(fd);
    if (rc != 0) throw_io(error, (path_ / relative).string());
    return from_stat(st);
}

File HeldFolder::open_read_from_device(const Path& relative) const {
    constexpr std::uint64_t READ = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    const Path path = path_ / relative;
    int fd = open_inside(relative, READ | O_DIRECT);
    if (fd >= 0) return File::from_device(fd, path, true);
    if (errno != EINVAL) throw_io(errno, path.string());
    fd = open_inside(relative, READ);
    if (fd < 0) throw_io(errno, path.string());
    return File::from_device(fd, path, false);
}

namespace {

// File systems whose sync of the whole commits every file's data and metadata and flushes the
// device's cache: ext2/3/4, XFS, Btrfs, and tmpfs, which has nothing to flush.
constexpr std::uint64_t WHOLE_SYNC_FILE_SYSTEMS[] = {0xEF53, 0x58465342, 0x9123683E, 0x01021994};

}  // namespace

VolumeSync::VolumeSync(const Path& folder) : fd_(open_or_throw(folder, O_RDONLY | O_DIRECTORY)), path_(folder) {
    struct statfs info {};
    struct stat st {};
    if (::fstatfs(fd_, &info) == 0) {
        const auto type = static_cast<std::uint64_t>(info.f_type);
        covers_files_ = std::find(std::begin(WHOLE_SYNC_FILE_SYSTEMS), std::end(WHOLE_SYNC_FILE_SYSTEMS), type) !=
                        std::end(WHOLE_SYNC_FILE_SYSTEMS);
    }
    if (::fstat(fd_, &st) == 0) device_ = static_cast<std::uint64_t>(st.st_dev);
}

VolumeSync::VolumeSync(VolumeSync&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), covers_files_(other.covers_files_), device_(other.device_) {
    other.fd_ = -1;
}

VolumeSync& VolumeSync::operator=(VolumeSync&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        covers_files_ = other.covers_files_;
        device_ = other.device_;
        other.fd_ = -1;
    }
    return *this;
}

VolumeSync::~VolumeSync() {
    if (fd_ >= 0) ::close(fd_);
}

void VolumeSync::sync() {
    if (::syncfs(fd_) != 0) throw_io(errno, path_.string());
}

void make_directory(const Path& path) {
    if (::mkdir(c_path(path), 0777) == 0) return;
    const int code = errno;
    if (code == EEXIST && status(path, true).kind == Kind::directory) return;
    throw_io(code, path.string());
}

void make_directories(const Path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) throw_io(error.value(), path.string());
}

void sync_directory(const Path& path) {
    const int fd = open_or_throw(path, O_RDONLY | O_DIRECTORY);
    const int rc = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    if (rc != 0) throw_io(code, path.string());
}

void remove_quietly(const Path& path) noexcept {
    if (path.native().find('\0') == std::string::npos) ::unlink(path.c_str());
}

namespace {

// Renames `source` to `target` unless something already holds that name; false when
// something does.
bool rename_if_free(const Path& source, const Path& target) {
    if (::renameat2(AT_FDCWD, c_path(source), AT_FDCWD, c_path(target), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL) throw_io(errno, target.string());
    // FUSE drivers such as exfat-fuse refuse the flag with EINVAL, and a plain rename replaces.
    // The name is tested and taken under a lock on the folder, which every publication of this
    // program there takes too. A writer that ignores the lock and creates the very same name
    // between the test and the rename is the one case this cannot stop.
    const Path folder = target.has_parent_path() ? target.parent_path() : Path(".");
    struct Lock {
        int fd;
        ~Lock() { ::close(fd); }
    } const lock{open_or_throw(folder, O_RDONLY | O_DIRECTORY)};
    if (::flock(lock.fd, LOCK_EX) != 0) throw_io(errno, folder.string());
    if (exists_no_follow(target)) return false;
    if (::rename(c_path(source), c_path(target)) != 0) throw_io(errno, target.string());
    return true;
}

}  // namespace

Published publish_no_replace(const Path& part, const Path& target) {
    if (::link(c_path(part), c_path(target)) == 0) return Published::linked;
    if (exists_no_follow(target)) return Published::target_exists;
    // No hard links here (exFAT, FAT): the partial file itself takes the final name, in one
    // step that never replaces, so the name never shows a file still being written.
    return rename_if_free(part, target) ? Published::renamed : Published::target_exists;
}

void replace(const Path& source, const Path& target) {
    if (::rename(c_path(source), c_path(target)) != 0) throw_io(errno, target.string());
}

void rename_no_replace(const Path& source, const Path& target) {
    if (!rename_if_free(source, target)) throw_io(EEXIST, target.string());
}

std::string read_text(const Path& path) {
    File file = File::open_read(path);
    std::string text;
    std::vector<char> buffer(65536);
    for (std::size_t n; (n = file.read(buffer.data(), buffer.size())) > 0;) text.append(buffer.data(), n);
    return text;
}

void write_atomic(const Path& target, const Path& temporary, const std::function<void(File&)>& fill) {
    try {
        File out = File::create_truncate(temporary);
        fill(out);
        out.sync();
        out.close();
        replace(temporary, target);
    } catch (...) {
        remove_quietly(temporary);
        throw;
    }
}

void write_text_atomic(const Path& target, const Path& temporary, const std::string& content) {
    write_atomic(target, temporary, [&](File& out) { out.write_all(content.data(), content.size()); });
}

void BufferedFile::write(std::string_view text) {
    constexpr std::size_t WRITE_SIZE = 1 << 20;
    pending_.append(text);
    if (pending_.size() >= WRITE_SIZE) flush();
}

void BufferedFile::flush() {
    file_.write_all(pending_.data(), pending_.size());
    pending_.clear();
}

Space volume_space(const Path& path) {
    struct statvfs info {};
    if (::statvfs(c_path(path), &info) != 0) throw_io(errno, path.string());
    return {static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize,
            static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize};
}

std::uint64_t free_bytes(const Path& path) { return volume_space(path).available; }

int write_refusal(const Path& folder) {
    // Creating an entry needs write and search rights on the folder; the effective ids decide, as
    // they will for the copy.
    return ::faccessat(AT_FDCWD, c_path(folder), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

void set_times_and_mode(const Path& path, const Status& from) {
    const struct timespec times[2] = {to_timespec(from.accessed_ns), to_timespec(from.modified_ns)};
    if (::utimensat(AT_FDCWD, c_path(path), times, 0) != 0) throw_io(errno, path.string());
    if (::chmod(c_path(path), from.mode) != 0) throw_io(errno, path.string());
}

Path home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return Path(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return Path(entry->pw_dir);
    return Path("/");
}

Path scratch_folder() {
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) return Path(tmpdir);
    return Path("/var/tmp");
}

Path resolve_existing(const std::string& path) {
    const Path absolute = std::filesystem::absolute(expand_home(path));
    char* real = ::realpath(c_path(absolute), nullptr);
    if (!real) throw_io(errno, absolute.string());
    Path out(real);
    std::free(real);
    return out;
}

Path resolve_loose(const std::string& path) {
    std::error_code error;
    Path out = std::filesystem::weakly_canonical(std::filesystem::absolute(expand_home(path)), error);
    if (error) return std::filesystem::absolute(expand_home(path)).lexically_normal();
    return out;
}

std::string native(const Path& path) { return path.string(); }

}  // namespace veldan::core::fs
