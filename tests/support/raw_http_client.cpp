/*
 * Speaks HTTP/1.1 to a loopback port, using bytes the test builds itself, and reads replies back
 * with only header names lower-cased. raw_request assembles the request text. RawHttpConnection
 * sends it and parses replies out of buffer_, which keeps unread bytes between read_reply calls.
 * raw_exchange ties the two together for one request on a fresh connection. Each read call sets
 * one deadline at its start and all its waits share it. A closed or failed socket is marked by fd_
 * being -1, which makes later sends and reads report failure.
 */
#include "raw_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace norl::testing {

// Names match exactly, so callers pass lower-case names, as read_reply stores them. Example: two
// set-cookie lines give "<2 values>"; an absent header gives the empty string because found stays
// empty and count is 0.
std::string RawReply::header(std::string_view name) const {
    std::string found;
    int count = 0;
    for (const auto& [key, value] : headers) {
        if (key == name) {
            found = value;
            ++count;
        }
    }
    return count <= 1 ? found : "<" + std::to_string(count) + " values>";
}

// Lines are copied as given, so repeated or odd headers reach the server untouched. Content-Length
// is added after them only for a non-empty body; POST /x with body "hi" ends in "Content-Length:
// 2\r\n\r\nhi".
std::string raw_request(std::string_view method, std::string_view target, const std::vector<std::string>& header_lines,
                        const std::string& body) {
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& line : header_lines) request += line + "\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return request + "\r\n" + body;
}

RawHttpConnection::RawHttpConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, so the object still exists but send and read_reply then
    // report failure.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
}

RawHttpConnection::~RawHttpConnection() { close(); }

void RawHttpConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawHttpConnection::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test program; the loop resends the rest after a partial send.
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return fd_ >= 0;
}

bool RawHttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) return false;
    // Milliseconds are truncated, so less than 1 ms left counts as none and the call fails without
    // polling.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiter{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&waiter, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    // At most one recv per call; callers loop until the bytes they need are in buffer_.
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

std::optional<RawReply> RawHttpConnection::read_reply(std::chrono::milliseconds limit, bool with_body) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t head_end;
    // Bytes left over from an earlier reply are searched first, so pipelined replies are parsed
    // one per call.
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
    }
    RawReply reply;
    std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    auto line_end = head.find("\r\n");
    // The three characters after the first space are the status: "HTTP/1.1 204 No Content" gives
    // 204.
    reply.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = std::min(head.find("\r\n", pos), head.size());
        std::string field = head.substr(pos, end - pos);
        auto colon = field.find(':');
        std::string name = field.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = field.substr(colon + 1);
        // Only leading spaces are removed; trailing spaces stay in the value.
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace_back(name, value);
        pos = end + 2;
    }
    if (!with_body) return reply;
    if (reply.header("transfer-encoding") == "chunked") {
        for (;;) {
            std::size_t size_end;
            while ((size_end = buffer_.find("\r\n")) == std::string::npos) {
                if (!fill(deadline)) return std::nullopt;
            }
            // The size line is hex, so "1a" means 26 data bytes. The loop below waits until the
            // size line, the data and the CRLF after it are all buffered.
            std::size_t size = std::stoul(buffer_.substr(0, size_end), nullptr, 16);
            while (buffer_.size() < size_end + 2 + size + 2) {
                if (!fill(deadline)) return std::nullopt;
            }
            reply.body += buffer_.substr(size_end + 2, size);
            buffer_.erase(0, size_end + 2 + size + 2);
            // A zero-size chunk ends the body; the erase above has already removed it and the
            // blank line after it.
            if (size == 0) return reply;
        }
    }
    const std::string length_text = reply.header("content-length");
    if (length_text.empty()) {  // the body runs to the end of the connection
        // Reads until the server closes or the deadline passes; either way the reply is returned,
        // so a cut-off body is not reported as missing.
        while (fill(deadline)) {
        }
        reply.body = std::move(buffer_);
        buffer_.clear();
        return reply;
    }
    const std::size_t length = std::stoul(length_text);
    while (buffer_.size() < length) {
        if (!fill(deadline)) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
}

bool RawHttpConnection::closed_by_server(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd waiter{fd_, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative poll timeout would wait forever, hence the clamp to 0. Data that arrives is
        // read and dropped; only end of stream or a receive error counts as closed.
        if (::poll(&waiter, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
        char chunk[4096];
        if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return true;
    }
    return false;
}

std::optional<RawReply> raw_exchange(std::uint16_t port, const std::string& request,
                                     std::chrono::milliseconds limit) {
    RawHttpConnection connection(port);
    if (!connection.send(request)) return std::nullopt;
    // The connection is closed by its destructor when this returns.
    return connection.read_reply(limit);
}

}  // namespace norl::testing
