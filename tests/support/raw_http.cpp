/*
 * Speaks HTTP/1.1 by hand over one loopback TCP connection. RawConnection keeps a byte buffer and
 * an end-of-stream flag, both changed only by its fill step; read_reply parses one reply from the
 * front of the buffer and leaves later bytes for the next call, and closed_by_server reads until
 * the flag is set. http_exchange sends one request on a fresh connection that closes when it
 * returns.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace norl::testing {

// A failed connect leaves fd_ at -1, which connected() reports.
RawConnection::RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in
        // the test process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiter{fd_, POLLIN, 0};
    if (::poll(&waiter, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[8192];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // End of stream and a receive error such as a reset both set eof_, which stays set; a time-out
    // leaves it clear.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<RawReply> RawConnection::read_reply(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
    RawReply reply;
    std::string head = buffer_.substr(0, head_end);
    auto line_end = head.find("\r\n");
    // The status code sits at bytes 9 to 11 of the status line: in "HTTP/1.1 200 OK" it reads 200.
    reply.status = std::stoi(head.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = std::min(head.find("\r\n", pos), head.size());
        std::string field = head.substr(pos, end - pos);
        auto colon = field.find(':');
        std::string name = field.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = field.substr(colon + 1);
        // Names are lower-cased and leading spaces dropped from values; a repeated header keeps
        // its last value.
        value.erase(0, value.find_first_not_of(' '));
        reply.headers[name] = value;
        pos = end + 2;
    }
    std::size_t length = 0;
    // Without a content-length header the body is taken as empty.
    if (auto it = reply.headers.find("content-length"); it != reply.headers.end()) length = std::stoul(it->second);
    while (buffer_.size() < head_end + 4 + length)
        if (!fill(deadline)) return std::nullopt;
    reply.body = buffer_.substr(head_end + 4, length);
    // Only this reply's bytes leave the buffer, so a second reply already received stays for the
    // next read.
    buffer_.erase(0, head_end + 4 + length);
    return reply;
}

bool RawConnection::closed_by_server(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!eof_)
        if (!fill(deadline) && !eof_) return false;
    return true;
}

std::string mcp_post(const std::string& token, const std::string& body, const std::string& extra_headers,
                     std::uint16_t port) {
    return "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\nauthorization: Bearer " + token +
           "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
}

std::optional<RawReply> http_exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
    RawConnection connection(port);
    if (!connection.connected() || !connection.send(request)) return std::nullopt;
    return connection.read_reply(limit);
}

}  // namespace norl::testing
