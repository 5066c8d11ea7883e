#pragma once
// Every file-system operation whose semantics matter for the safety of a copy: exclusive
// creation, syncing to stable storage, publication that never replaces, atomic replacement,
// link detection, nanosecond times, free space and cold reads. Failures are std::system_error
// carrying the system's text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace veldan::core::fs {

using Path = std::filesystem::path;

inline constexpr std::size_t BLOCK_SIZE = 4194304;

enum class Kind { missing, regular, directory, symlink, other };

struct Status {
    Kind kind = Kind::missing;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t accessed_ns = 0;
    unsigned mode = 0;
};

// The status of `path`, following links (`follow`) or not. A missing path (or a broken link
// when following) gives Kind::missing; other failures throw.
Status status(const Path& path, bool follow = true);
// Like status(path, true) but a missing file is an error.
Status existing_status(const Path& path);
bool is_link(const Path& path);

class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    static File open_read(const Path& path);
    // For reading what the device holds, not what memory remembers: around the page cache where
    // the file system allows it, which also spares the processor a copy of every byte; elsewhere
    // the file's cached pages are dropped first. Reads go to 4096-byte aligned buffers in
    // lengths that are multiples of 4096.
    static File open_read_from_device(const Path& path);
    // Reads `relative` inside the folder `root` without ever leaving it: a link on the way that
    // leads outside, also one swapped in after an earlier check, fails with EXDEV instead of being
    // followed. Never waits on what is not a regular file: a FIFO opens at once and shows what it
    // is in status().
    static File open_read_beneath(const Path& root, const Path& relative);
    // Fails when anything already has the name.
    static File create_exclusive(const Path& path);
    // Exclusive, and written around the page cache where the file system allows it: whole
    // aligned blocks go straight to the device, which spares the processor a copy of every
    // byte; anything else (a short last block) is written through the cache.
    static File create_exclusive_direct(const Path& path);
    static File create_truncate(const Path& path);
    static File open_append(const Path& path);

    // Reads until `length` bytes or the end of the file; returns the bytes read.
    std::size_t read(void* buffer, std::size_t length);
    // Asks the system to start fetching the next `length` bytes now, so the device reads the
    // following block while the caller hashes and writes the one it has.
    void read_ahead(std::size_t length) noexcept;
    void write_all(const void* data, std::size_t length);
    void sync();
    // Drops this file's clean pages from the page cache, so the next read comes from the device.
    void evict_cache() noexcept;
    Status status() const;
    // The file's size: for a file read around the cache, as it was when opened, without asking
    // the system again; otherwise as it is now.
    std::uint64_t size() const { return direct_ ? direct_size_ : status().size; }
    void close();
    bool is_open() const { return fd_ >= 0; }

private:
    friend class HeldFolder;
    File(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
    // Reads of `fd` go around the cache; `direct` false: its cached pages are dropped instead.
    static File from_device(int fd, Path path, bool direct);
    void stop_direct();
    int fd_ = -1;
    Path path_;
    std::uint64_t offset_ = 0;
    bool direct_ = false;
    std::uint64_t direct_size_ = 0;  // a file read around the cache: its size when opened
};

// A folder held open, from which the files inside it are reached without following a link
// anywhere on the way, the folder itself included: a link there, also one swapped in after the
// folder was opened, fails with ELOOP instead of leading elsewhere. The checks of many files in
// one folder cost one open of the folder and none of the folders on each file's way.
class HeldFolder {
public:
    // Fails with ELOOP when `path` is itself a link, and with ENOENT or ENOTDIR when it is no folder.
    static HeldFolder open(const Path& path);
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();

    // The status of `relative` inside, where a link at its end is Kind::symlink and a missing
    // file Kind::missing. Safe from several threads at once, as is every read below.
    Status status_inside(const Path& relative) const;
    // File::open_read_from_device for `relative` inside; a link at its end fails with ELOOP, and
    // what is not a regular file opens without waiting, for status() to tell.
    File open_read_from_device(const Path& relative) const;
    const Path& path() const { return path_; }

private:
    HeldFolder(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
    // openat2 inside the folder, links refused; -1 with errno on failure.
    int open_inside(const Path& relative, std::uint64_t flags) const;
    int fd_ = -1;
    Path path_;
};

// The file system that holds a folder, made durable as a whole: one sync of it puts on the
// device every file written there since this object was made, where that file system's own
// sync commits its journal or log and flushes the device's cache as a sync of each file would.
// Many small files are then made durable with one sync instead of one each.
class VolumeSync {
public:
    explicit VolumeSync(const Path& folder);
    VolumeSync(VolumeSync&& other) noexcept;
    VolumeSync& operator=(VolumeSync&& other) noexcept;
    VolumeSync(const VolumeSync&) = delete;
    VolumeSync& operator=(const VolumeSync&) = delete;
    ~VolumeSync();

    // Whether sync() stands for syncing each file written there. False for a file system whose
    // sync may leave files in a driver's or a server's hands (FUSE, network, FAT): each of those
    // files is synced on its own.
    bool covers_files() const { return covers_files_; }
    // The file system, the same for every folder on it.
    std::uint64_t device() const { return device_; }
    // Syncs the whole file system; fails also when writing any file there failed since this
    // object was made.
    void sync();

private:
    int fd_ = -1;
    Path path_;
    bool covers_files_ = false;
    std::uint64_t device_ = 0;
};

// Collects pieces of text into large writes to one file.
class BufferedFile {
public:
    explicit BufferedFile(File& file) : file_(file) {}
    void write(std::string_view text);
    void flush();
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view text) { write(text); };
    }

private:
    File& file_;
    std::string pending_;
};

// Creates one folder; an existing folder is fine, anything else there is an error.
void make_directory(const Path& path);
void make_directories(const Path& path);
void sync_directory(const Path& path);
// Removes a file, ignoring every failure.
void remove_quietly(const Path& path) noexcept;
bool exists_no_follow(const Path& path);

enum class Published { linked, target_exists, renamed };
// Publishes `part` under `target` without ever replacing anything, and without the name ever
// showing an incomplete file: a hard link (the partial file stays; the caller removes it), or
// where the file system has none, a rename of the partial file that fails on a taken name.
Published publish_no_replace(const Path& part, const Path& target);
// Replaces `target` with `source` in one step.
void replace(const Path& source, const Path& target);
// Renames `source` to `target`; fails with EEXIST when anything holds that name.
void rename_no_replace(const Path& source, const Path& target);

std::string read_text(const Path& path);

// Writes `content` to `temporary`, syncs it and renames it over `target` in one step; the
// temporary file is gone afterwards whatever happened.
void write_text_atomic(const Path& target, const Path& temporary, const std::string& content);
// The same for content too large to hold at once: `fill` writes it into the open temporary file.
void write_atomic(const Path& target, const Path& temporary, const std::function<void(File&)>& fill);

struct Space {
    std::uint64_t total = 0;
    // What this process can still write: the blocks the file system keeps for root left out,
    // as a copy run by an operator will find it.
    std::uint64_t available = 0;
};

// The file system that holds `path`.
Space volume_space(const Path& path);
// volume_space(path).available: the one free-space figure shown and weighed everywhere.
std::uint64_t free_bytes(const Path& path);
// Why nothing can be created in the folder `folder` (EROFS for a read-only file system, EACCES
// when this process lacks the right); 0 when it can. Asked of the system, nothing is written.
int write_refusal(const Path& folder);
void set_times_and_mode(const Path& path, const Status& from);

// Expands a leading "~", makes the path absolute and resolves links; it must exist.
Path resolve_existing(const std::string& path);
// The same, for a path that need not exist: links are resolved as far as it exists.
Path resolve_loose(const std::string& path);
Path home_directory();
// Where the program's nameless scratch files go: TMPDIR, else /var/tmp, which lives on disk
// where /tmp may live in memory.
Path scratch_folder();
// Path text in the native form shown to the operator.
std::string native(const Path& path);

}  // namespace veldan::core::fs
