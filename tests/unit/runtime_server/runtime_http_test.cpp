// The runtime child's HTTP server with time limits short enough to wait
// for.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/loopback.h"
#include "raw_http_client.h"
#include "runtime_server/runtime_http.h"

namespace norl {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpConnection;

// A server whose scheduler never answers: these requests end before a job.
struct Server {
    std::uint16_t port = 0;
    std::unique_ptr<RuntimeHttpServer> http;

    // Listens on loopback port 0 and reads back the port the system bound, so head() and ApiState
    // carry the real number. The receiving half of the job channel is dropped at once, so these
    // requests never get a job answered.
    explicit Server(const RuntimeHttpLimits& limits) {
        auto listener = listen_on_loopback(0);
        EXPECT_TRUE(listener);
        port = bound_port(listener->get()).value_or(0);
        auto state = std::make_shared<ApiState>(ApiState{.jobs = new_job_channel().first,
                                                         .shared = std::make_shared<RuntimeShared>(0, 2),
                                                         .token = "token-of-sixteen!",
                                                         .model_id = "tiny",
                                                         .embedding_model = std::nullopt,
                                                         .port = port});
        auto started = RuntimeHttpServer::start(std::move(*listener), state, limits);
        EXPECT_TRUE(started);
        if (started) http = std::move(*started);
    }

    // Builds a head that passes the host and token checks, with a Content-Length the caller picks
    // so that the body sent can fall short of it.
    std::string head(const std::string& length) const {
        return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nAuthorization: Bearer token-of-sixteen!\r\nContent-Length: " + length + "\r\n\r\n";
    }
};

TEST(RuntimeHttpServer, BodyThatDoesNotArriveInTimeIs413) {
    RuntimeHttpLimits limits;
    limits.body = 300ms;
    Server server(limits);
    RawHttpConnection slow(server.port);
    // Declares 40 body bytes but sends 11, so the 300 ms body limit runs out; the server must
    // answer 413 and close the connection.
    ASSERT_TRUE(slow.send(server.head("40") + "{\"messages\""));
    auto reply = slow.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_TRUE(slow.closed_by_server());

    // A body that comes whole is read as before.
    RawHttpConnection whole(server.port);
    // A whole two-byte body reaches request handling and is refused with 400 there, so the body
    // limit does not touch a body that arrives in time.
    ASSERT_TRUE(whole.send(server.head("2") + "{}"));
    EXPECT_EQ(whole.read_reply().value_or(testing::RawReply{}).status, 400);
}

TEST(RuntimeHttpServer, SilentConnectionsAreClosedAfterTheHeadLimit) {
    RuntimeHttpLimits limits;
    limits.head = 300ms;
    Server server(limits);
    // Nothing is sent on this connection, so the server must close it once the 300 ms head limit
    // passes.
    RawHttpConnection silent(server.port);
    EXPECT_TRUE(silent.closed_by_server());
}

}  // namespace
}  // namespace norl
