#pragma once
// A small HTTP proxy on 127.0.0.1 for tests: CONNECT tunnels and plain
// requests in absolute form are passed on to loopback servers. It can also
// demand credentials or refuse tunnels.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norl::testing {

class TestProxy {
public:
    enum class Mode { pass, require_auth, refuse_tunnel };
    explicit TestProxy(Mode mode = Mode::pass);
    ~TestProxy();

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The first line of every request the proxy received.
    std::vector<std::string> request_lines();

private:
    void accept_loop();
    void handle(int client_fd);

    Mode mode_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> request_lines_;
    std::vector<int> open_fds_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace norl::testing
