// veldan-fault-card: serves a folder read-only as a memory card that lies, for the tests.
//
//     veldan-fault-card [--rules FILE] [--log FILE] FOLDER MOUNT_POINT
//
// It stays in the foreground until the mount point is unmounted (or SIGTERM/SIGINT), and
// plays the faults of the rules file (see rules.hpp) on the files they name. SIGUSR1 pulls the
// card out: every operation fails with EIO from then on. The log gets one line per event:
//
//     open <open> <direct|cached> <path>
//     read <open> <offset> <bytes served> <clean|flipped> <path>
//     fail <open> <offset> <bytes asked> <errno> <path>
//     gone <eio|enodev|exit>
//
// For caching it behaves as a card's own file system: ordinary reads go through the kernel's
// page cache, which every open of a file shares (keep_cache), while O_DIRECT reads reach the
// daemon; sizes and nanosecond times are those of the folder's files.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_card/card.hpp"

namespace {

using veldan::fault_card::Card;
using veldan::fault_card::Handle;

std::string folder;
std::optional<Card> card;

// The folder's own path for a path of the card ("/" is its root).
std::string beneath(const char* path) { return folder + path; }
// The path as rules name it: relative to the card's root.
std::string relative(const char* path) { return path[0] == '/' ? path + 1 : path; }
Handle& handle_of(fuse_file_info* info) { return *reinterpret_cast<Handle*>(info->fh); }

void* card_init(fuse_conn_info*, fuse_config* config) {
    // The folder's inode numbers, and no direct_io: the kernel caches pages as for a real card.
    config->use_ino = 1;
    config->direct_io = 0;
    config->kernel_cache = 0;
    config->auto_cache = 0;
    return nullptr;
}

int card_getattr(const char* path, struct stat* st, fuse_file_info*) {
    if (const int error = card->gone_error()) return -error;
    return ::lstat(beneath(path).c_str(), st) == 0 ? 0 : -errno;
}

int card_readlink(const char* path, char* buffer, size_t size) {
    if (const int error = card->gone_error()) return -error;
    const ssize_t n = ::readlink(beneath(path).c_str(), buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = '\0';
    return 0;
}

int card_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (const int error = card->gone_error()) return -error;
    DIR* dir = ::opendir(beneath(path).c_str());
    if (dir == nullptr) return -errno;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    }
    ::closedir(dir);
    return 0;
}

int card_open(const char* path, fuse_file_info* info) {
    if (const int error = card->gone_error()) return -error;
    if ((info->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    const int fd = ::open(beneath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    info->fh = reinterpret_cast<std::uint64_t>(new Handle(card->open(relative(path), fd, info->flags & O_DIRECT)));
    // Opens share what an earlier one brought into the cache, as on a card the kernel mounts.
    info->keep_cache = 1;
    info->direct_io = 0;
    return 0;
}

int card_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    const Handle& handle = handle_of(info);
    const auto at = static_cast<std::uint64_t>(offset);
    if (const int error = card->gone_error()) return card->failed(handle, at, size, error);
    std::size_t n = 0;
    while (n < size) {
        const ssize_t got = ::pread(handle.fd, buffer + n, size - n, offset + static_cast<off_t>(n));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return card->failed(handle, at, size, errno);
        if (got == 0) break;
        n += static_cast<std::size_t>(got);
    }
    return card->serve(handle, buffer, at, n);
}

int card_release(const char*, fuse_file_info* info) {
    std::unique_ptr<Handle> handle(&handle_of(info));
    ::close(handle->fd);
    return 0;
}

int card_statfs(const char* path, struct statvfs* st) {
    if (const int error = card->gone_error()) return -error;
    return ::statvfs(beneath(path).c_str(), st) == 0 ? 0 : -errno;
}

void on_pull(int) { card->pull(EIO); }

std::string whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the rules file " + path + ": " + std::strerror(errno));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int usage() {
    std::cerr << "usage: veldan-fault-card [--rules FILE] [--log FILE] FOLDER MOUNT_POINT\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string rules_file;
    std::string log_file;
    std::vector<std::string> places;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--rules" || arg == "--log") && i + 1 < argc) {
            (arg == "--rules" ? rules_file : log_file) = argv[++i];
        } else if (arg.starts_with("-")) {
            return usage();
        } else {
            places.push_back(arg);
        }
    }
    if (places.size() != 2) return usage();

    std::vector<veldan::fault_card::Rule> rules;
    try {
        if (!rules_file.empty()) rules = veldan::fault_card::parse_rules(whole_file(rules_file));
    } catch (const std::exception& error) {
        std::cerr << "veldan-fault-card: " << error.what() << "\n";
        return 2;
    }
    char* resolved = ::realpath(places[0].c_str(), nullptr);
    if (resolved == nullptr) {
        std::cerr << "veldan-fault-card: " << places[0] << ": " << std::strerror(errno) << "\n";
        return 2;
    }
    folder = resolved;
    std::free(resolved);
    int log_fd = -1;
    if (!log_file.empty()) {
        log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            std::cerr << "veldan-fault-card: " << log_file << ": " << std::strerror(errno) << "\n";
            return 2;
        }
    }
    card.emplace(std::move(rules), log_fd);

    struct sigaction pull {};
    pull.sa_handler = on_pull;
    pull.sa_flags = SA_RESTART;
    ::sigemptyset(&pull.sa_mask);
    ::sigaction(SIGUSR1, &pull, nullptr);

    fuse_operations operations{};
    operations.init = card_init;
    operations.getattr = card_getattr;
    operations.readlink = card_readlink;
    operations.readdir = card_readdir;
    operations.open = card_open;
    operations.read = card_read;
    operations.release = card_release;
    operations.statfs = card_statfs;

    // A number of idle threads: libfuse 3.14 complains about its own default otherwise.
    const std::string options =
        "ro,default_permissions,max_idle_threads=16,fsname=veldan-fault-card,subtype=veldan-fault-card";
    std::vector<std::string> fuse_args = {argv[0], "-f", "-o", options, places[1]};
    std::vector<char*> fuse_argv;
    for (auto& arg : fuse_args) fuse_argv.push_back(arg.data());
    return fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &operations, nullptr);
}
