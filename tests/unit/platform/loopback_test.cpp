/*
 * Checks that the loopback probe and the ownership check succeed only for a listening socket on
 * 127.0.0.1. A bound socket that does not listen holds the port but gives false for both.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/listener_owner.h"
#include "platform/loopback.h"

namespace norl {
namespace {

// Binds to loopback with port zero so the kernel picks a free port, which getsockname then reads
// back, so tests never clash on a fixed port. The descriptor is closed when the object leaves
// scope.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    explicit Listener(bool listen_now) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Without listen the port stays bound but connection attempts are refused, which is the
        // negative case in the test below.
        if (listen_now) ::listen(fd, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
};

TEST(Loopback, ProbeAndOwner) {
    Listener listening(true);
    EXPECT_TRUE(probe_loopback_port(listening.port, std::chrono::milliseconds(200)));
    EXPECT_TRUE(loopback_listener_is_ours(listening.port));

    Listener bound_only(false);  // holds the port but accepts nothing
    EXPECT_FALSE(probe_loopback_port(bound_only.port, std::chrono::milliseconds(200)));
    EXPECT_FALSE(loopback_listener_is_ours(bound_only.port));
}

}  // namespace
}  // namespace norl
