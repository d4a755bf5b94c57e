/*
 * Acts as an HTTP proxy on a loopback port for tests. Its mode decides whether it answers 407 to
 * everything, refuses CONNECT with 403, or forwards. An accept thread gives each client its own
 * thread, which records the request line. That thread then either answers with an error or links
 * the client to a loopback server and copies bytes both ways. mutex_ guards the recorded lines,
 * the open descriptors and the thread list that these threads share.
 */
#include "test_proxy.h"

#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace norl::testing {
namespace {

bool send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // Resends the rest after a partial send; MSG_NOSIGNAL keeps a closed peer from raising
        // SIGPIPE.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Connects to host:port where host is a loopback name; -1 on failure.
int connect_loopback(const std::string& authority) {
    // The last colon splits host from port, so "localhost:8080" gives port 8080. Any other host is
    // refused, and the socket always goes to 127.0.0.1.
    auto colon = authority.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = authority.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways until either side closes.
void splice(int a, int b) {
    char buffer[16384];
    while (true) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // Ten seconds with no data on either side also ends the copying.
        if (::poll(fds, 2, 10000) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            // Each readable side is relayed to the other; a close, error or failed send on either
            // side ends the copy.
            if (n <= 0 || !send_all(fds[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)))) return;
        }
    }
}

}  // namespace

TestProxy::TestProxy(Mode mode) : mode_(mode) {
    listen_fd_ = listen_on_loopback(0, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TestProxy::~TestProxy() {
    // The acceptor is stopped and joined first so no new connection is added while the open ones
    // are shut down.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // Shutting the sockets down makes blocked recv and poll calls in the handlers return, so
        // the joins below finish. The joins run outside the lock because handlers take mutex_ to
        // record lines.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& connection : connections_) connection.join();
    ::close(listen_fd_);
}

std::vector<std::string> TestProxy::request_lines() {
    std::lock_guard lock(mutex_);
    return request_lines_;
}

void TestProxy::accept_loop() {
    while (!stopping_) {
        pollfd waiter{listen_fd_, POLLIN, 0};
        if (::poll(&waiter, 1, 100) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        connections_.emplace_back([this, fd] { handle(fd); });
    }
}

void TestProxy::handle(int client_fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client_fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard lock(mutex_);
        // Recorded before the mode is checked, so refused and failed requests show in
        // request_lines() too.
        request_lines_.push_back(line);
    }
    // require_auth answers 407 to every request, tunnel or not.
    if (mode_ == Mode::require_auth) {
        send_all(client_fd,
                 "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                 "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    bool tunnel = line.starts_with("CONNECT ");
    if (tunnel && mode_ == Mode::refuse_tunnel) {
        send_all(client_fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // "CONNECT host:port HTTP/1.1" or "GET http://host:port/path HTTP/1.1".
    std::string target = line.substr(line.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    std::string authority = tunnel ? target : target.substr(target.find("://") + 3);
    authority = authority.substr(0, authority.find('/'));
    int server_fd = connect_loopback(authority);
    if (server_fd < 0) {
        send_all(client_fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // A tunnel client is told it is connected. For a plain request, the bytes read so far,
    // absolute-form target included, go to the server unchanged.
    bool ready = tunnel ? send_all(client_fd, "HTTP/1.1 200 Connection established\r\n\r\n")
                        : send_all(server_fd, head);
    if (ready) splice(client_fd, server_fd);
    ::close(server_fd);
}

}  // namespace norl::testing
