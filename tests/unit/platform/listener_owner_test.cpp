/*
 * Checks that listener_uids_by_sock_diag and listener_uids_by_proc find the same set of uids
 * listening on a loopback TCP port. It also checks that loopback_listener_is_ours is true only
 * when that set is non-empty and every uid is the effective uid. Each case builds a Scene that
 * keeps its sockets and foreign listeners open while both lookups run. The foreign listeners are
 * forked children that switch to uid 65534. Cases cover our own IPv4 and IPv6 listeners, a port
 * bound without listening, a port left only with a closed connection, another user's listener, and
 * both users on one port number across the two families.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "platform/listener_owner.h"
#include "platform/unique_fd.h"

namespace norl {
namespace {

// Used as both the gid and uid the foreign child switches to; switching needs the privilege to
// change ids.
constexpr std::uint32_t kNobody = 65534;

// A TCP socket bound to the loopback address of the family (port 0: any).
UniqueFd bound_socket(int family, std::uint16_t port) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Reads the port from whichever family getsockname filled in.
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

UniqueFd listening_socket(int family, std::uint16_t port) {
    UniqueFd fd = bound_socket(family, port);
    ::listen(fd.get(), 4);
    return fd;
}

// A listener of the user nobody: a child drops to that user, listens and
// stays until the test closes the pipe between them.
class ForeignListener {
public:
    // The child sends its bound port back through to_parent. The parent waits for that port, so
    // the listener is up before the constructor returns. The child then blocks reading to_child
    // until the parent closes release_.
    ForeignListener(int family, std::uint16_t port) {
        int to_parent[2], to_child[2];
        EXPECT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_parent[0]);
            ::close(to_child[1]);
            // setgid must come first, since after setuid drops privilege the group can no longer
            // be changed. A failure exits with 1, and the parent's read below then gets no port.
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
            UniqueFd fd = listening_socket(family, port);
            std::uint16_t bound = port_of(fd.get());
            if (::write(to_parent[1], &bound, sizeof bound) != sizeof bound) ::_exit(1);
            char ignored;
            // read returns 0 once the parent closes release_, which ends the loop and lets the
            // child exit.
            while (::read(to_child[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(to_parent[1]);
        ::close(to_child[0]);
        release_ = UniqueFd(to_child[1]);
        // If the child exits early, this read returns 0, the expectation fails and port_ stays 0.
        EXPECT_EQ(::read(to_parent[0], &port_, sizeof port_), static_cast<ssize_t>(sizeof port_));
        ::close(to_parent[0]);
    }
    ~ForeignListener() {
        // Closing release_ first is what lets the child leave its read loop; otherwise waitpid
        // would wait forever.
        release_.reset();
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    UniqueFd release_;
    std::uint16_t port_ = 0;
};

// Owns every socket and foreign listener of a case so they stay open until the Scene is destroyed.
struct Scene {
    std::uint16_t port = 0;  // the port asked about
    std::vector<UniqueFd> sockets;
    std::vector<std::unique_ptr<ForeignListener>> foreign;
};

// The port held by a socket of ours that is closed by the server side first,
// so that it stays on the port in FIN_WAIT2 or TIME_WAIT after the listener
// is gone.
Scene closed_connection_on_port() {
    Scene scene;
    UniqueFd listener = listening_socket(AF_INET, 0);
    scene.port = port_of(listener.get());
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(scene.port);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The accepted side is closed before the client so that it closes first. The listener closes
    // when the function returns, leaving no socket in LISTEN on the port.
    accepted.reset();
    client.reset();
    return scene;
}

TEST(ListenerOwner, SockDiagAndProcAgree) {
    const std::uint32_t me = ::geteuid();
    struct Case {
        const char* name;
        std::function<Scene()> prepare;
        std::vector<std::uint32_t> owners;
    };
    const Case cases[] = {
        {"own listener on 127.0.0.1",
         [] {
             Scene s;
             s.sockets.push_back(listening_socket(AF_INET, 0));
             s.port = port_of(s.sockets.back().get());
             return s;
         },
         {me}},
        {"own listener on ::1",
         [] {
             Scene s;
             s.sockets.push_back(listening_socket(AF_INET6, 0));
             s.port = port_of(s.sockets.back().get());
             return s;
         },
         {me}},
        {"port held but not listening, another port listening",
         [] {
             Scene s;
             s.sockets.push_back(listening_socket(AF_INET, 0));
             // The port asked about is the bound socket's, which has no listen call, so no owner
             // is expected even though another port is listening.
             s.sockets.push_back(bound_socket(AF_INET, 0));
             s.port = port_of(s.sockets.back().get());
             return s;
         },
         {}},
        {"only a closed connection left on the port", closed_connection_on_port, {}},
        {"listener of another user",
         [] {
             Scene s;
             s.foreign.push_back(std::make_unique<ForeignListener>(AF_INET, 0));
             s.port = s.foreign.back()->port();
             return s;
         },
         {kNobody}},
        {"own on 127.0.0.1 and another user's on ::1, same port",
         [] {
             Scene s;
             s.sockets.push_back(listening_socket(AF_INET, 0));
             s.port = port_of(s.sockets.back().get());
             // The foreign IPv6 listener reuses our IPv4 port number, which works because of
             // IPV6_V6ONLY.
             s.foreign.push_back(std::make_unique<ForeignListener>(AF_INET6, s.port));
             return s;
         },
         {me, kNobody}},
    };
    for (const auto& c : cases) {
        Scene scene = c.prepare();
        // A port of 0 means the scene could not be set up.
        ASSERT_NE(scene.port, 0) << c.name;
        std::vector<std::uint32_t> expected = c.owners;
        std::ranges::sort(expected);

        auto asked = listener_uids_by_sock_diag(scene.port);
        ASSERT_TRUE(asked.has_value()) << c.name << ": " << asked.error().message;
        std::ranges::sort(*asked);
        std::vector<std::uint32_t> read = listener_uids_by_proc(scene.port);
        std::ranges::sort(read);
        EXPECT_EQ(*asked, expected) << c.name;
        EXPECT_EQ(read, expected) << c.name;

        // For example, {me, kNobody} gives false, and an empty list also gives false.
        bool ours = !expected.empty() && std::ranges::all_of(expected, [me](auto uid) { return uid == me; });
        EXPECT_EQ(loopback_listener_is_ours(scene.port), ours) << c.name;
    }
}

}  // namespace
}  // namespace norl
