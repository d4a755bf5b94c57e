/*
 * Runs a single-thread HTTP/1.1 server on loopback, optionally inside TLS. It accepts connections
 * one after another, reads one request from each, records it and writes back whatever bytes the
 * handler returns. The constructor loads any TLS identity, binds the socket and only then starts
 * the serve thread. The destructor stops that thread by setting stopping_ and shutting the
 * listening socket down. requests_ is shared between the thread and the test and is guarded by
 * mutex_.
 */
#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace norl::testing {
namespace {

// Reads and writes one connection, in the clear or through TLS.
struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;

    ssize_t read(char* buffer, std::size_t size) {
        // Callers treat any result at or below zero as the end of the connection, on both the
        // plain and the TLS path.
        return ssl ? SSL_read(ssl, buffer, static_cast<int>(size)) : ::recv(fd, buffer, size, 0);
    }
    ssize_t write(const char* data, std::size_t size) {
        return ssl ? SSL_write(ssl, data, static_cast<int>(size)) : ::send(fd, data, size, MSG_NOSIGNAL);
    }
};

bool read_request(Connection& connection, TestRequest& request) {
    std::string data;
    char chunk[8192];
    std::size_t head_end;
    // Reading stops at the blank line; bytes already read past it are kept in rest as the start of
    // the body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = connection.read(chunk, sizeof chunk);
        if (n <= 0) return false;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, head_end);
    std::string rest = data.substr(head_end + 4);
    auto line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    auto first_space = request_line.find(' ');
    auto second_space = request_line.find(' ', first_space + 1);
    request.method = request_line.substr(0, first_space);
    // "GET /a?b HTTP/1.1" gives method GET and target /a?b.
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string field = head.substr(pos, end - pos);
        auto colon = field.find(':');
        if (colon != std::string::npos) {
            std::string name = field.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = field.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // A repeated header keeps only its last value, and lines without a colon are dropped.
            request.headers[name] = value;
        }
        pos = end + 2;
    }
    std::size_t length = 0;
    // The body is exactly content-length bytes, or empty when that header is absent; extra bytes
    // past that length are dropped.
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
    while (rest.size() < length) {
        ssize_t n = connection.read(chunk, sizeof chunk);
        if (n <= 0) return false;
        rest.append(chunk, static_cast<std::size_t>(n));
    }
    request.body = rest.substr(0, length);
    return true;
}

}  // namespace

TestHttpServer::TestHttpServer(std::uint16_t port, Handler handler, std::optional<TlsIdentity> tls)
    : handler_(std::move(handler)) {
    // The identity is loaded before the socket and thread exist, so a bad file throws with only
    // the context to free.
    if (tls) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(context, tls->cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(context);
            throw std::runtime_error("test TLS identity does not load");
        }
        // The deleter frees the context when the last owner goes away; the header stores it only
        // as void.
        tls_context_ = std::shared_ptr<void>(context, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
    }
    listen_fd_ = listen_on_loopback(port, port_);
    // The thread starts last, once listen_fd_, port_ and tls_context_ are set.
    thread_ = std::thread([this] { serve(); });
}

TestHttpServer::~TestHttpServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
}

int listen_on_loopback(std::uint16_t port, std::uint16_t& bound_port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Retries every 50 ms, for up to 30 s, while a fixed port is still held elsewhere.
    while (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("port stays taken");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::listen(fd, 64);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // getsockname reports the port actually bound, which is how port 0 becomes a real port number.
    bound_port = ntohs(address.sin_port);
    return fd;
}

std::uint16_t TestHttpServer::closed_port() {
    // The server is destroyed on return, so the port was free a moment ago and nothing listens on
    // it now.
    TestHttpServer server(0, [](const TestRequest&) { return std::string(); });
    return server.port();
}

std::vector<TestRequest> TestHttpServer::requests() {
    std::lock_guard lock(mutex_);
    // Returns a copy, since the serve thread may append while the test reads.
    return requests_;
}

std::string TestHttpServer::response(int status, const std::string& body, const std::string& content_type,
                                     const std::string& extra_headers) {
    // The reason phrase is always X and the connection is marked close. Each extra header must end
    // with \r\n, for example "retry-after: 1\r\n", because it sits just before the blank line.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: " + content_type +
           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n" + extra_headers +
           "\r\n" + body;
}

void TestHttpServer::serve() {
    while (!stopping_) {
        pollfd waiter{listen_fd_, POLLIN, 0};
        if (::poll(&waiter, 1, 100) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Connections are answered one at a time on this thread, so a second client waits in the
        // backlog until the first is done.
        answer(fd);
        ::close(fd);
    }
}

void TestHttpServer::answer(int fd) {
    // A peer that stops mid-request must not stall the server for long.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Connection connection{fd, nullptr};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    if (tls_context_) {
        ssl.reset(SSL_new(static_cast<SSL_CTX*>(tls_context_.get())));
        SSL_set_fd(ssl.get(), fd);
        // A failed handshake returns before anything is recorded; the unique_ptr frees the SSL
        // object on every path.
        if (SSL_accept(ssl.get()) != 1) return;
        connection.ssl = ssl.get();
    }
    TestRequest request;
    if (!read_request(connection, request)) return;
    {
        std::lock_guard lock(mutex_);
        // The request is recorded before the handler runs, so it shows in requests() even when the
        // handler answers with nothing.
        requests_.push_back(request);
    }
    std::string answer = handler_(request);
    std::size_t done = 0;
    // An empty answer skips this loop, and the connection closes with no reply.
    while (done < answer.size()) {
        ssize_t n = connection.write(answer.data() + done, answer.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // SSL_shutdown sends the TLS close notification before serve closes the socket.
    if (connection.ssl) SSL_shutdown(connection.ssl);
}

}  // namespace norl::testing
