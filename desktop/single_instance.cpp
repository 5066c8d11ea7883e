#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace veldan::desktop {

namespace {

constexpr char REQUEST[] = "focus\n";
constexpr char FOUND = '1';
constexpr char NOT_FOUND = '0';

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

void set_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Only the same user may ask; anyone else could otherwise pull our window forward at will.
bool same_user(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid();
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& data_dir) {
    auto lock = workflow::ProcessLock::try_acquire(data_dir);
    if (!lock) return nullptr;
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(*lock), data_dir / FOCUS_SOCKET_NAME));
}

SingleInstance::SingleInstance(workflow::ProcessLock lock, std::filesystem::path socket_path)
    : lock_(std::move(lock)), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() { stop_listening(); }

void SingleInstance::stop_listening() {
    if (thread_.joinable()) {
        const char stop = 0;
        [[maybe_unused]] const ssize_t written = write(wake_[1], &stop, 1);
        thread_.join();
    }
    if (listener_ >= 0) unlink(socket_path_.c_str());
    for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void SingleInstance::listen(std::function<bool()> bring_forward) {
    const auto address = socket_address(socket_path_);
    if (!address || thread_.joinable()) return;
    // Whatever lies at the name was left by a program that no longer holds the lock.
    unlink(socket_path_.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 4) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        close(fd);
        return;
    }
    chmod(socket_path_.c_str(), 0600);
    listener_ = fd;
    bring_forward_ = std::move(bring_forward);
    thread_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (true) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        answer(client);
        close(client);
    }
}

void SingleInstance::answer(int client) {
    set_timeout(client, std::chrono::milliseconds(1000));
    if (!same_user(client)) return;
    char request[sizeof REQUEST - 1];
    if (recv(client, request, sizeof request, MSG_WAITALL) != static_cast<ssize_t>(sizeof request) ||
        std::memcmp(request, REQUEST, sizeof request) != 0) {
        return;
    }
    const char reply = bring_forward_() ? FOUND : NOT_FOUND;
    send(client, &reply, 1, MSG_NOSIGNAL);
}

bool focus_existing_window(const std::filesystem::path& data_dir, std::chrono::milliseconds timeout) {
    const auto address = socket_address(data_dir / FOCUS_SOCKET_NAME);
    if (!address) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    set_timeout(fd, timeout);
    char reply = NOT_FOUND;
    const bool asked =
        connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
        send(fd, REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof REQUEST - 1) &&
        recv(fd, &reply, 1, MSG_WAITALL) == 1;
    close(fd);
    return asked && reply == FOUND;
}

}  // namespace veldan::desktop
