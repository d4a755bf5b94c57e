#include "norl_mcp/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "platform/loopback.h"

namespace norl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kReplyBodyLimit = 64ull << 20;

using RelayResult = Result<std::optional<Json>>;

RelayResult relay_failed(const char* what) { return fail(what); }

asio::awaitable<RelayResult> post_message(std::uint16_t port, const std::string& token, std::string body,
                                          std::chrono::milliseconds limit) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(limit);  // one deadline for connect, write and the whole reply

    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    auto [connect_error] = co_await stream.async_connect(endpoint, use_tuple);
    if (connect_error) co_return relay_failed("connect failed");

    http::request<http::string_body> request{http::verb::post, "/mcp", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set("authorization", "Bearer " + token);
    request.set("accept", "application/json, text/event-stream");
    request.set("mcp-protocol-version", "2025-06-18");
    request.set("content-type", "application/json");
    request.body() = std::move(body);
    request.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, request, use_tuple);
    if (write_error) co_return relay_failed("write failed");

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kReplyBodyLimit);
    auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (head_error) co_return relay_failed("no reply");
    unsigned status = parser.get().result_int();
    if (status < 200 || status > 299) co_return relay_failed("refused");
    if (status == 202) co_return std::optional<Json>();

    auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (body_error) co_return relay_failed("reply cut off");
    auto reply = parse_json(parser.get().body(), /*allow_duplicate_keys=*/true);
    if (!reply) co_return relay_failed("reply is not JSON");
    co_return std::optional<Json>(std::move(*reply));
}

}  // namespace

struct LoopbackClient::Impl {
    asio::io_context io{1};
    std::chrono::milliseconds limit;
};

LoopbackClient::LoopbackClient(std::chrono::milliseconds request_limit) : impl_(std::make_unique<Impl>()) {
    impl_->limit = request_limit;
}

LoopbackClient::~LoopbackClient() = default;

RelayResult relay_mcp_request(LoopbackClient& client, std::uint16_t port, const std::string& token,
                              const Json& message) {
    // The token goes only to a listener of this user.
    if (!loopback_listener_is_ours(port)) return relay_failed("listener belongs to another user");

    auto& io = client.impl_->io;
    RelayResult result = relay_failed("not run");
    asio::co_spawn(io, post_message(port, token, dump_compact(message), client.impl_->limit),
                   [&](std::exception_ptr error, RelayResult outcome) {
                       result = error ? relay_failed("relay failed") : std::move(outcome);
                   });
    io.restart();
    io.run();
    return result;
}

}  // namespace norl
