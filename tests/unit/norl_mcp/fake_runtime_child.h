#pragma once
// A stand-in for the runtime child's HTTP side, and the library model and
// runtime state that make the local-model core talk to it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "core/json.h"
#include "gguf_bytes.h"
#include "library_rows.h"
#include "norl_mcp/mcp_state.h"
#include "store/library.h"
#include "temp_dir.h"
#include "test_http_server.h"

namespace norl::testing {

inline constexpr const char* kRuntimeToken = "qm-local-00112233445566778899aabbccddeeff0011223344556677";

// Accepts one connection, reads one request and hands it to the test's
// action, which answers on the socket or watches it.
class FakeChild {
public:
    using Action = std::function<void(int fd, const std::string& request)>;

    explicit FakeChild(Action action) {
        fd_ = listen_on_loopback(0, port_);
        thread_ = std::thread([this, action = std::move(action)] {
            int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            std::string request;
            char buffer[4096];
            while (!complete(request)) {
                ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            request_ = request;
            action(connection, request);
            ::close(connection);
        });
    }
    ~FakeChild() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::string request() {
        return request_;
    }

    static void reply(int fd, int status, const std::string& body) {
        std::string bytes = TestHttpServer::response(status, body);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    static bool complete(const std::string& request) {
        auto head_end = request.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        auto length_at = request.find("Content-Length: ");
        if (length_at == std::string::npos) length_at = request.find("content-length: ");
        std::size_t length = length_at == std::string::npos ? 0 : std::stoul(request.substr(length_at + 16));
        return request.size() >= head_end + 4 + length;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string request_;
    std::thread thread_;
};

inline std::string chat_reply(const std::string& content) {
    return dump_compact(Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})},
                             {"usage", {{"completion_tokens", 2}}}});
}

// Library model "m1" (named "Model m1"), selected in enabled runtime settings.
inline void install_local_model(McpHost& host, const TempDir& dir) {
    write_file(dir / "m1.gguf", fixtures::build_gguf({}));
    Library library;
    library.models.push_back(fixtures::checked_download_row("m1", dir / "m1.gguf"));
    EXPECT_TRUE(write_library(dir.path(), library).has_value());
    host.state.runtime.settings->with([](RuntimeSettings& s) {
        s.enabled = true;
        s.model_id = "m1";
        s.token = kRuntimeToken;
    });
}

// The status a ready child of model `served` on `port` leaves.
inline void mark_child_running(McpHost& host, std::uint16_t port, const std::string& served = "m1") {
    host.state.runtime.status->with([&](RuntimeStatus& s) {
        s.state = RuntimeState::running;
        s.model = served;
        s.reported_port = port;
        s.generation = 5;
    });
}

}  // namespace norl::testing
