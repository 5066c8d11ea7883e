#include "support/mounts.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace veldan::testing {
namespace {

// The mount tools live in sbin, which a non-login PATH may lack.
std::string find_program(const std::string& name) {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

struct CommandResult {
    bool ok = false;
    std::string output;
};

// Runs a tool with its output in a file rather than a pipe: a daemonizing tool (the FUSE
// driver) could otherwise keep the pipe open and hang the reader.
CommandResult run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    CommandResult result;
    const std::string program = find_program(argv.front());
    if (program.empty()) {
        result.output = argv.front() + " not found";
        return result;
    }
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        result.output = "cannot create " + log.string() + ": " + std::strerror(errno);
        return result;
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    if (pid < 0) {
        result.output = std::string("fork: ") + std::strerror(errno);
        ::close(out);
        return result;
    }
    ::close(out);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream written(log, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>());
    while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == ' ')) {
        result.output.pop_back();
    }
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

std::string failure(const std::vector<std::string>& argv, const CommandResult& result) {
    std::string text;
    for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
    return text + " failed: " + result.output;
}

// An empty image file of `size_bytes` that takes no room until written.
std::filesystem::path sparse_image(const std::filesystem::path& image, std::uint64_t size_bytes) {
    {
        std::ofstream create(image, std::ios::binary);
    }
    std::filesystem::resize_file(image, size_bytes);
    return image;
}

// A busy mount (a file still open inside) is detached lazily so that it leaves the mount
// table now and goes away once the last file is closed.
void unmount(const std::filesystem::path& mount_point) noexcept {
    if (::umount2(mount_point.c_str(), 0) != 0 && errno == EBUSY) ::umount2(mount_point.c_str(), MNT_DETACH);
}

}  // namespace

TmpfsMount::TmpfsMount(std::uint64_t size_bytes) : mount_point_(work_ / "mnt") {
    if (::geteuid() != 0) {
        skip_reason_ = "mounting a tmpfs needs root";
        return;
    }
    std::filesystem::create_directory(mount_point_);
    size_option_ = "size=" + std::to_string(size_bytes);
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size_option_.c_str()) != 0) {
        skip_reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
}

std::string TmpfsMount::make_read_only() {
    const unsigned long flags = MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV;
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", flags, size_option_.c_str()) != 0) {
        return std::string("cannot remount the tmpfs read-only: ") + std::strerror(errno);
    }
    return {};
}

TmpfsMount::~TmpfsMount() {
    if (skip_reason_.empty()) unmount(mount_point_);
}

ExfatImage::ExfatImage(std::uint64_t size_bytes, const ExfatFormat& format) : mount_point_(work_ / "mnt") {
    if (::geteuid() != 0) {
        skip_reason_ = "attaching and mounting an exFAT image needs root";
        return;
    }
    const std::filesystem::path image = sparse_image(work_ / "card.img", size_bytes);
    const std::filesystem::path log = work_ / "command.log";
    std::filesystem::create_directory(mount_point_);

    std::vector<std::string> make = {"mkfs.exfat"};
    if (!format.label.empty()) make.insert(make.end(), {"-L", format.label});
    make.push_back(image.string());
    if (const auto result = run(make, log); !result.ok) {
        skip_reason_ = failure(make, result) + " (package exfatprogs)";
        return;
    }
    if (!format.serial.empty()) {
        const std::vector<std::string> serial = {"tune.exfat", "-I", format.serial, image.string()};
        if (const auto result = run(serial, log); !result.ok) {
            skip_reason_ = failure(serial, result) + " (package exfatprogs)";
            return;
        }
    }
    const std::vector<std::string> attach = {"losetup", "-f", "--show", image.string()};
    const auto attached = run(attach, log);
    const auto device_at = attached.output.rfind("/dev/");
    if (!attached.ok || device_at == std::string::npos) {
        skip_reason_ = failure(attach, attached);
        return;
    }
    loop_device_ = attached.output.substr(device_at);
    const std::vector<std::string> mount = {"mount.exfat-fuse", loop_device_, mount_point_.string()};
    if (const auto result = run(mount, log); !result.ok) {
        skip_reason_ = failure(mount, result) + " (package exfat-fuse)";
        release();
        return;
    }
    mounted_ = true;
}

ExfatImage::~ExfatImage() { release(); }

std::string ExfatImage::remount(const std::filesystem::path& at) {
    if (mounted_ && mounted()) unmount(mount_point_);
    mounted_ = false;
    mount_point_ = at;
    const std::vector<std::string> mount = {"mount.exfat-fuse", loop_device_, mount_point_.string()};
    const auto result = run(mount, work_ / "command.log");
    if (!result.ok) return failure(mount, result);
    mounted_ = true;
    return {};
}

std::string ExfatImage::kill_driver() {
    const std::string failure = signal_driver(SIGKILL);
    if (!failure.empty()) return failure;
    // Gone once init has reaped it.
    for (int i = 0; i < 500 && ::kill(driver_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return {};
}

std::string ExfatImage::signal_driver(int signal) {
    // The driver runs detached, named by its command line: the program, the device, the folder.
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(process.path() / "cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(file, arg, '\0');) args.push_back(arg);
        if (args.size() < 3 || !args[0].ends_with("mount.exfat-fuse") || args[args.size() - 2] != loop_device_ ||
            args.back() != mount_point_.string()) {
            continue;
        }
        driver_ = std::stoi(name);
        if (::kill(driver_, signal) != 0) return std::string("kill: ") + std::strerror(errno);
        return {};
    }
    return "no mount.exfat-fuse process serves " + mount_point_.string();
}

bool ExfatImage::mounted() const {
    std::ifstream table("/proc/self/mountinfo");
    // The kernel writes a space in a path as \040; our temporary paths have none.
    const std::string needle = " " + mount_point_.string() + " ";
    for (std::string line; std::getline(table, line);) {
        if (line.find(needle) != std::string::npos) return true;
    }
    return false;
}

void ExfatImage::release() noexcept {
    if (mounted_) {
        if (mounted()) unmount(mount_point_);
        mounted_ = false;
    }
    if (loop_device_.empty()) return;
    // The FUSE daemon may still hold the device for a moment after the unmount; the kernel
    // then detaches it on the daemon's last close. Wait for that, so no test run leaves a
    // loop device behind or runs out of them.
    run({"losetup", "-d", loop_device_}, work_ / "command.log");
    const std::filesystem::path backing =
        std::filesystem::path("/sys/block") / std::filesystem::path(loop_device_).filename() / "loop";
    for (int i = 0; i < 500 && ::access(backing.c_str(), F_OK) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    loop_device_.clear();
}

Ext4Image::Ext4Image(std::uint64_t size_bytes, int reserved_percent) : mount_point_(work_ / "mnt") {
    if (::geteuid() != 0) {
        skip_reason_ = "mounting an ext4 image needs root";
        return;
    }
    const std::filesystem::path image = sparse_image(work_ / "disk.img", size_bytes);
    const std::filesystem::path log = work_ / "command.log";
    std::filesystem::create_directory(mount_point_);
    const std::vector<std::string> make = {"mkfs.ext4", "-q", "-F", "-m", std::to_string(reserved_percent),
                                           image.string()};
    if (const auto result = run(make, log); !result.ok) {
        skip_reason_ = failure(make, result) + " (package e2fsprogs)";
        return;
    }
    // mount's own loop device is detached again when the file system is unmounted.
    const std::vector<std::string> mount = {"mount", "-o", "loop", image.string(), mount_point_.string()};
    if (const auto result = run(mount, log); !result.ok) skip_reason_ = failure(mount, result);
}

Ext4Image::~Ext4Image() {
    if (skip_reason_.empty()) unmount(mount_point_);
}

BindMount::BindMount(const std::filesystem::path& folder) : mount_point_(work_ / "mnt") {
    if (::geteuid() != 0) {
        skip_reason_ = "a bind mount needs root";
        return;
    }
    std::filesystem::create_directory(mount_point_);
    if (::mount(folder.c_str(), mount_point_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        skip_reason_ = std::string("cannot bind-mount ") + folder.string() + ": " + std::strerror(errno);
    }
}

BindMount::~BindMount() {
    if (skip_reason_.empty()) unmount(mount_point_);
}

}  // namespace veldan::testing
