/*
 * Checks the loopback MCP HTTP endpoint over raw sockets, so partial, slow, oversized or chunked
 * requests can be sent. It covers keep-alive serving, a cap of 16 connections and 4 requests in
 * flight, and separate head, body and connection time limits. It also covers a 65536-byte body
 * limit, `Expect: 100-continue`, stopping, a taken port and a bind that cannot share the port.
 * `Endpoint` starts the server on a system-chosen port and stops it on destruction.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "eventually.h"
#include "norl_mcp/mcp_http_server.h"
#include "mcp_request.h"
#include "platform/loopback.h"
#include "raw_http_client.h"
#include "test_host.h"
#include "test_http_server.h"

namespace norl {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The one body used for every refusal: 503 when busy, 413 for a slow or large body, and 504 for an
// overlong run.
constexpr const char* kRefusal = R"({"error":"Request refused. Check the approved client in Norl Settings, Local server."})";
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// Written compactly with sorted keys, so id comes before jsonrpc.
constexpr const char* kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";

// An endpoint on a port the system chooses, with limits a test can wait for.
struct Endpoint {
    TempDir dir;
    McpHost host = make_test_host(dir);
    std::uint16_t port = 0;

    // If starting fails, the test is marked failed and port stays 0.
    explicit Endpoint(EndpointLimits limits = {}) {
        auto started = start_mcp_http_server(host, 0, limits);
        EXPECT_TRUE(started) << started.error().message;
        port = started.value_or(0);
    }
    ~Endpoint() { stop_mcp_http_server(host); }

    std::string ping() const { return mcp_post(kClientToken, kPing, "", port); }
    // A request whose body never comes: it holds a request permit.
    std::string head_without_body() const {
        return "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\nauthorization: Bearer " +
               kClientToken + "\r\ncontent-type: application/json\r\ncontent-length: 40\r\n\r\n";
    }
};

// Long head and body limits keep held connections from being cut by timeouts while a test fills
// the caps.
EndpointLimits patient_limits() {
    EndpointLimits limits;
    limits.head = 60s;
    limits.body = 60s;
    return limits;
}

// Three pings on one connection show keep-alive. Starting again on a running host returns the
// existing port and opens no second listener.
TEST(Endpoint, ServesKeepAliveRequestsWithTheReplyHeaders) {
    Endpoint endpoint;
    RawHttpConnection connection(endpoint.port);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(connection.send(endpoint.ping()));
        auto reply = connection.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, kPong);
        EXPECT_EQ(reply->header("content-type"), "application/json");
        EXPECT_EQ(reply->header("cache-control"), "no-store");
    }
    // A second start on the same host changes nothing.
    EXPECT_EQ(start_mcp_http_server(endpoint.host, 0).value(), endpoint.port);
}

// Each of the 16 connections is served once to prove it was admitted. The 17th is closed by the
// server, and after one connection ends a new one is served once the endpoint notices.
TEST(Endpoint, SeventeenthConnectionIsClosedUntilOneOfSixteenEnds) {
    Endpoint endpoint(patient_limits());
    std::vector<std::unique_ptr<RawHttpConnection>> open;
    for (int i = 0; i < 16; ++i) {
        open.push_back(std::make_unique<RawHttpConnection>(endpoint.port));
        ASSERT_TRUE(open.back()->send(endpoint.ping()));
        ASSERT_TRUE(open.back()->read_reply()) << i;  // admitted and served
    }
    RawHttpConnection seventeenth(endpoint.port);
    EXPECT_TRUE(seventeenth.closed_by_server(10s));

    open.pop_back();
    std::optional<RawReply> reply;
    // Refused until the endpoint has seen the close.
    ASSERT_TRUE(testing::eventually([&] { return (reply = raw_exchange(endpoint.port, endpoint.ping())).has_value(); }));
    EXPECT_EQ(reply->body, kPong);
}

// Each of the four connections sends a head with `Expect: 100-continue` and no body. The 100 reply
// proves it holds one of the four request permits, so a fifth request gets 503. Sending the
// 40-byte body completes the first one, and then new requests are served again.
TEST(Endpoint, FifthRequestInFlightIsRefusedWith503) {
    Endpoint endpoint(patient_limits());
    std::vector<std::unique_ptr<RawHttpConnection>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(std::make_unique<RawHttpConnection>(endpoint.port));
        // The interim reply comes once the request holds its permit.
        std::string head = endpoint.head_without_body();
        // Drops the blank line that ends the head so the expect header can go in before it.
        ASSERT_TRUE(waiting.back()->send(head.substr(0, head.size() - 2) + "expect: 100-continue\r\n\r\n"));
        ASSERT_EQ(waiting.back()->read_reply(20s, /*with_body=*/false)->status, 100);
    }
    auto refused = raw_exchange(endpoint.port, endpoint.ping());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, kRefusal);

    ASSERT_TRUE(waiting[0]->send(std::string(kPing)));
    auto served = waiting[0]->read_reply();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, kPong);
    EXPECT_EQ(raw_exchange(endpoint.port, endpoint.ping())->status, 200);
}

// With a 300 ms head limit, a connection that sends nothing and one that sends half a head are
// both closed.
TEST(Endpoint, SlowHeadsAreCutOff) {
    EndpointLimits limits;
    limits.head = 300ms;
    Endpoint endpoint(limits);
    RawHttpConnection silent(endpoint.port);
    EXPECT_TRUE(silent.closed_by_server(20s));
    RawHttpConnection slow(endpoint.port);
    ASSERT_TRUE(slow.send("POST /mcp HTTP/1.1\r\nhost: 127.0.0.1"));
    EXPECT_TRUE(slow.closed_by_server(20s));
}

// A body that stalls past 300 ms gets 413 and the connection is closed. A body of exactly 65536
// bytes is served, and one byte more is refused. A chunked body of 65536 plus 1 bytes is refused
// too, so the limit counts decoded bytes.
TEST(Endpoint, SlowOrLargeBodiesAre413) {
    EndpointLimits limits;
    limits.body = 300ms;
    Endpoint endpoint(limits);
    RawHttpConnection slow(endpoint.port);
    ASSERT_TRUE(slow.send(endpoint.head_without_body() + "{\"jsonrpc\""));
    auto reply = slow.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, kRefusal);
    EXPECT_TRUE(slow.closed_by_server(10s));

    // `kPing` padded with spaces to exactly 65536 bytes, which is still valid JSON.
    std::string largest = std::string(kPing) + std::string(65536 - std::string(kPing).size(), ' ');
    EXPECT_EQ(raw_exchange(endpoint.port, mcp_post(kClientToken, largest, "", endpoint.port))->body, kPong);
    EXPECT_EQ(raw_exchange(endpoint.port, mcp_post(kClientToken, largest + " ", "", endpoint.port))->status, 413);
    std::string chunked = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(endpoint.port) +
                          "\r\nauthorization: Bearer " + kClientToken +
                          "\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n10000\r\n" +
                          std::string(65536, ' ') + "\r\n1\r\n \r\n0\r\n\r\n";
    EXPECT_EQ(raw_exchange(endpoint.port, chunked)->status, 413);
}

// The 1 s connection limit counts from the connection's start. A request still waiting for its
// body is dropped with no reply at all.
TEST(Endpoint, ConnectionIsDroppedWhenItsTimeIsUpEvenMidRequest) {
    EndpointLimits limits = patient_limits();
    limits.connection = 1s;
    Endpoint endpoint(limits);
    RawHttpConnection connection(endpoint.port);
    ASSERT_TRUE(connection.send(endpoint.ping()));
    ASSERT_TRUE(connection.read_reply());
    ASSERT_TRUE(connection.send(endpoint.head_without_body()));
    EXPECT_FALSE(connection.read_reply(20s));
    EXPECT_TRUE(connection.closed_by_server(1s));
}

// The 100 reply comes with the head alone, and the body sent after it is served as usual.
TEST(Endpoint, AnswersExpectContinueBeforeTheBody) {
    Endpoint endpoint;
    RawHttpConnection connection(endpoint.port);
    std::string request = endpoint.ping();
    std::size_t head_end = request.find("\r\n\r\n");
    ASSERT_TRUE(connection.send(request.substr(0, head_end) + "\r\nexpect: 100-continue\r\n\r\n"));
    auto go_on = connection.read_reply(20s, /*with_body=*/false);
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
    ASSERT_TRUE(connection.send(request.substr(head_end + 4)));
    EXPECT_EQ(connection.read_reply()->body, kPong);
}

// Stopping closes even an idle keep-alive connection, and nothing accepts on the port afterwards.
TEST(Endpoint, StopEndsTheListenerAndItsConnections) {
    Endpoint endpoint(patient_limits());
    RawHttpConnection idle(endpoint.port);
    ASSERT_TRUE(idle.send(endpoint.ping()));
    ASSERT_TRUE(idle.read_reply());
    stop_mcp_http_server(endpoint.host);
    EXPECT_TRUE(idle.closed_by_server(10s));
    EXPECT_FALSE(probe_loopback_port(endpoint.port, 200ms));
}

// A port already bound by another socket makes start fail with a message naming the port, and the
// host keeps no server.
TEST(Endpoint, PortInUseIsNamed) {
    std::uint16_t port = 0;
    int holder = testing::listen_on_loopback(0, port);

    TempDir dir;
    McpHost host = make_test_host(dir);
    auto started = start_mcp_http_server(host, port);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message,
              "MCP port " + std::to_string(port) + " is in use. Close the other server and try again.");
    EXPECT_FALSE(host.server->get());
    ::close(holder);
}

// A listener with SO_REUSEPORT would let another program of this user bind
// the same port beside the endpoint and receive some of its connections.
TEST(Endpoint, NoOtherSocketCanShareThePort) {
    Endpoint endpoint;
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(other);
}

}  // namespace
}  // namespace norl
