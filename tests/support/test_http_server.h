#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: each connection carries
// one request, answered with the raw bytes the test's handler returns (an
// empty answer closes the connection without a reply).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norl::testing {

// A certificate and its private key, in PEM files, for a TLS server.
struct TlsIdentity {
    std::string cert_file;
    std::string key_file;
};

struct TestRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// A listening socket on 127.0.0.1 (port 0: any free port), close-on-exec.
// Waits up to 30 s for a fixed port that another test still holds.
int listen_on_loopback(std::uint16_t port, std::uint16_t& bound_port);

class TestHttpServer {
public:
    using Handler = std::function<std::string(const TestRequest&)>;

    // Port 0 lets the system choose. Binding waits up to `bind_wait` for a
    // fixed port that another test still holds. With a TLS identity the
    // server speaks HTTPS.
    TestHttpServer(std::uint16_t port, Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
    ~TestHttpServer();

    std::uint16_t port() const { return port_; }
    // A loopback port where nothing listens (just now).
    static std::uint16_t closed_port();
    std::vector<TestRequest> requests();

    // A complete response with a content-length.
    static std::string response(int status, const std::string& body,
                                const std::string& content_type = "application/json",
                                const std::string& extra_headers = "");

private:
    void serve();
    void answer(int fd);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    Handler handler_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<TestRequest> requests_;
    std::shared_ptr<void> tls_context_;  // an SSL_CTX when serving HTTPS
    std::thread thread_;
};

}  // namespace norl::testing
