/*
 * Sends one JSON-RPC message to the loopback MCP endpoint and waits for the answer.
 * relay_mcp_request first checks that the port's listener belongs to this user. It then spawns
 * post_message on the client's own single-threaded io_context and runs that loop until the work
 * drains. post_message builds the POST through mcp_post and turns the HTTP reply into a message,
 * an empty reply for 202, or a fixed-text failure. The completion handler writes into a local
 * captured by reference, and io.run() returns only after that handler has run.
 */
#include "norl_mcp/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http_server/asio_names.h"
#include "norl_mcp/loopback_http.h"
#include "norl_mcp/mcp_constants.h"
#include "platform/listener_owner.h"

namespace norl {

namespace {

// The reply body cap passed with every post: 64 << 20 = 67,108,864 bytes.
constexpr std::uint64_t kReplyBodyLimit = 64ull << 20;

using RelayResult = Result<std::optional<JsonRpcMessage>>;

RelayResult relay_failed(const char* what) { return fail(what); }

// Built outside the coroutine: g++ 12 cannot keep these brace-initialised
// temporaries in a coroutine frame.
LoopbackPost mcp_post(std::uint16_t port, const std::string& token, std::string body,
                      std::chrono::milliseconds limit) {
    // Each request carries the bearer token and the default protocol version, and accepts both
    // plain JSON and an event stream.
    return {.port = port,
            .target = "/mcp",
            .headers = {{"authorization", "Bearer " + token},
                        {"accept", "application/json, text/event-stream"},
                        {"mcp-protocol-version", std::string(kDefaultProtocolVersion)},
                        {"content-type", "application/json"}},
            .body = std::move(body),
            .limit = limit,
            .reply_body_limit = kReplyBodyLimit};
}

asio::awaitable<RelayResult> post_message(std::uint16_t port, const std::string& token, std::string body,
                                          std::chrono::milliseconds limit) {
    CO_TRY(const LoopbackReply reply, co_await post_to_loopback(mcp_post(port, token, std::move(body), limit)));
    // Any status outside 200–299 collapses into the same "refused" failure, with no status or body
    // kept.
    if (reply.status < 200 || reply.status > 299) co_return relay_failed("refused");
    // 202 carries no JSON-RPC reply, so the body is not parsed and an empty optional is returned.
    if (reply.status == 202) co_return std::optional<JsonRpcMessage>();
    auto message = parse_jsonrpc_message(reply.body);
    if (!message) co_return relay_failed("reply is not JSON");
    co_return std::optional<JsonRpcMessage>(std::move(*message));
}

}  // namespace

// Holds the event loop between calls, so every relay through one client reuses this context.
struct LoopbackClient::Impl {
    asio::io_context io{1};
    std::chrono::milliseconds limit;
};

LoopbackClient::LoopbackClient(std::chrono::milliseconds request_limit) : impl_(std::make_unique<Impl>()) {
    impl_->limit = request_limit;
}

LoopbackClient::~LoopbackClient() = default;

RelayResult relay_mcp_request(LoopbackClient& client, std::uint16_t port, const std::string& token,
                              const JsonRpcMessage& message) {
    // The token goes only to a listener of this user.
    if (!loopback_listener_is_ours(port)) return relay_failed("listener belongs to another user");

    auto& io = client.impl_->io;
    // Stays as the answer only if the completion handler never runs.
    RelayResult result = relay_failed("not run");
    asio::co_spawn(io, post_message(port, token, dump_jsonrpc_message(message), client.impl_->limit),
                   [&](std::exception_ptr error, RelayResult outcome) {
                       // An exception escaping the coroutine becomes the generic "relay failed"
                       // text instead of propagating.
                       result = error ? relay_failed("relay failed") : std::move(outcome);
                   });
    // A previous run() leaves the context stopped. Without restart() a second call would return at
    // once and report "not run".
    io.restart();
    io.run();
    return result;
}

}  // namespace norl
