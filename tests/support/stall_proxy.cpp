#include "tests/support/stall_proxy.hpp"

#include "base/error.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qz::test {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

//! Writes all of the bytes; false when the other side is gone.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

constexpr int kBacklog = 64;

}  // namespace

StallProxy::StallProxy(int target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw base::Error("cannot open a socket");
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, kBacklog) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd_);
        throw base::Error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this] { accept_loop(); });
}

StallProxy::~StallProxy() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        // Wakes the blocked accept and reads; the descriptors close once every thread is done.
        ::shutdown(listen_fd_, SHUT_RDWR);
        for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& p : pumps_)
        if (p.joinable()) p.join();
    ::close(listen_fd_);
    for (const int fd : fds_) ::close(fd);
}

std::string StallProxy::url() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

void StallProxy::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
    // Nothing is accepted while held and the queue of those waiting shrinks to one: past it the
    // kernel leaves a new connection's opening unanswered, as a cut network does.
    ::listen(listen_fd_, 0);
}

void StallProxy::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        ::listen(listen_fd_, kBacklog);
    }
    changed_.notify_all();
}

bool StallProxy::wait_open() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !held_ || closing_; });
    return !closing_;
}

void StallProxy::accept_loop() {
    for (;;) {
        if (!wait_open()) return;
        const int client = ::accept(listen_fd_, nullptr, nullptr);
        if (client < 0) {
            if (errno == EINTR) continue;
            return;  // shut down
        }
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in target = loopback(target_port_);
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            if (server >= 0) ::close(server);
            ::close(client);
            continue;
        }
        std::lock_guard lock(mutex_);
        if (closing_) {
            ::close(client);
            ::close(server);
            return;
        }
        fds_.push_back(client);
        fds_.push_back(server);
        pumps_.emplace_back([this, client, server] { pump(client, server); });
        pumps_.emplace_back([this, client, server] { pump(server, client); });
    }
}

void StallProxy::pump(int from, int to) {
    char buffer[16 * 1024];
    for (;;) {
        // Held, nothing is read: the sender's bytes stay in the kernel's buffers until those
        // are full, and then it can send no more.
        if (!wait_open()) return;
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::shutdown(to, SHUT_WR);
            return;
        }
        if (!wait_open()) return;
        if (!write_all(to, buffer, static_cast<std::size_t>(n))) {
            ::shutdown(from, SHUT_RD);
            return;
        }
    }
}

}  // namespace qz::test
