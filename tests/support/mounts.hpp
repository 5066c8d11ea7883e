#pragma once
// Real file systems for fault cases a plain folder cannot produce. Both need root; when a
// mount cannot be made, skip_reason() says why and the test skips with it:
//
//     TmpfsMount disk(1 << 20);
//     if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
//
// The destructor always unmounts (and detaches the loop device), also when the test failed.
// Close every file opened inside a mount before the mount object goes away.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace veldan::testing {

// A tmpfs of `size_bytes` (rounded up to whole pages): a disk that fills up.
class TmpfsMount {
public:
    explicit TmpfsMount(std::uint64_t size_bytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    // Empty when mounted.
    const std::string& skip_reason() const { return skip_reason_; }
    // The root of the mounted file system.
    const std::filesystem::path& path() const { return mount_point_; }
    // Remounts it read-only, what is on it kept: a write-protected card or a disk the system
    // mounted read-only after an error. Empty when it worked; otherwise why not.
    std::string make_read_only();

private:
    TempDir work_;
    std::filesystem::path mount_point_;
    std::string size_option_;
    std::string skip_reason_;
};

// What a card's file system is formatted with; empty fields keep mkfs.exfat's own choice.
struct ExfatFormat {
    std::string label;
    // The 32-bit volume serial, as "0xCAFE1234".
    std::string serial;
};

// An exFAT file system in an image file, attached to a loop device and mounted through
// FUSE: the file system of camera cards, with no hard links and case-insensitive names.
class ExfatImage {
public:
    explicit ExfatImage(std::uint64_t size_bytes = 64ULL << 20, const ExfatFormat& format = {});
    ~ExfatImage();
    ExfatImage(const ExfatImage&) = delete;
    ExfatImage& operator=(const ExfatImage&) = delete;

    // Empty when mounted.
    const std::string& skip_reason() const { return skip_reason_; }
    // The root of the mounted file system.
    const std::filesystem::path& path() const { return mount_point_; }
    // The loop device the image is attached to, such as /dev/loop3.
    const std::string& loop_device() const { return loop_device_; }
    // Whether the mount is still in this process's mount table (a test may unmount it).
    bool mounted() const;
    // The same card taken out and put back under another name: unmounted, then mounted again
    // at `at` (an existing empty folder), which path() gives from then on. Empty when it
    // worked; otherwise why not, and the image is left unmounted.
    std::string remount(const std::filesystem::path& at);
    // Kills the FUSE driver serving the mount, as a card pulled out in the middle of a read
    // leaves it: every access below the mount point then fails ("Transport endpoint is not
    // connected"). Empty when it worked; otherwise why not.
    std::string kill_driver();
    // Sends `signal` to the FUSE driver: SIGSTOP makes the card a mount that stops answering,
    // as a dead network share does, until SIGCONT. Empty on success, else why not.
    std::string signal_driver(int signal);

private:
    void release() noexcept;

    TempDir work_;
    std::filesystem::path mount_point_;
    std::string loop_device_;
    bool mounted_ = false;
    std::string skip_reason_;
    pid_t driver_ = 0;
};

// An ext4 file system in an image file, mounted through a loop device, with `reserved_percent`
// of its blocks kept for root: a disk whose free blocks are more than a copy may fill.
class Ext4Image {
public:
    Ext4Image(std::uint64_t size_bytes, int reserved_percent);
    ~Ext4Image();
    Ext4Image(const Ext4Image&) = delete;
    Ext4Image& operator=(const Ext4Image&) = delete;

    // Empty when mounted.
    const std::string& skip_reason() const { return skip_reason_; }
    // The root of the mounted file system.
    const std::filesystem::path& path() const { return mount_point_; }

private:
    TempDir work_;
    std::filesystem::path mount_point_;
    std::string skip_reason_;
};

// `folder` mounted a second time at a fresh empty folder: one folder reached by two unrelated
// paths, as a bind mount or a second mount of the same disk gives.
class BindMount {
public:
    explicit BindMount(const std::filesystem::path& folder);
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    // Empty when mounted.
    const std::string& skip_reason() const { return skip_reason_; }
    // Where `folder` is seen a second time.
    const std::filesystem::path& path() const { return mount_point_; }

private:
    TempDir work_;
    std::filesystem::path mount_point_;
    std::string skip_reason_;
};

}  // namespace veldan::testing
