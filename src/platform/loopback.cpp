#include "platform/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/private_files.h"
#include "platform/unique_fd.h"

namespace norl {

// Non-blocking connect bounded by poll; the socket closes when fd leaves scope.
bool probe_loopback_port(std::uint16_t port, std::chrono::milliseconds limit) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A loopback connect may complete at once.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd waiter{fd.get(), POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&waiter, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    // A timeout (0) or a poll error both count as no listener.
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    // Becoming writable does not mean the connect succeeded; SO_ERROR holds, for example,
    // ECONNREFUSED when nothing listens.
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

Result<UniqueFd> listen_on_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(errno_error(errno));
    int reuse = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        return std::unexpected(errno_error(errno));
    }
    return fd;
}

Result<std::uint16_t> bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(errno_error(errno));
    // After listen_on_loopback(0), this gives the port the system picked.
    return ntohs(address.sin_port);
}

namespace {

bool is_loopback(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        return std::memcmp(&v6.sin6_addr, &in6addr_loopback, sizeof v6.sin6_addr) == 0;
    }
    return false;
}

}  // namespace

Result<std::optional<AcceptedConnection>> accept_connection(int listen_fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int raw;
    do {
        raw = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        // No pending connection is an empty optional, not an error.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<AcceptedConnection>();
        return std::unexpected(errno_error(errno));
    }
    return std::optional<AcceptedConnection>(AcceptedConnection{UniqueFd(raw), is_loopback(peer)});
}

void set_close_on_exec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    // When F_GETFD fails, the descriptor is left as it is.
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace norl
