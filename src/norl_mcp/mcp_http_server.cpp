#include "norl_mcp/mcp_http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/ascii.h"
#include "http_server/accept_loop.h"
#include "http_server/asio_names.h"
#include "http_server/graceful_close.h"
#include "http_server/request_reading.h"
#include "http_server/threaded_loop.h"
#include "norl_mcp/mcp_jsonrpc.h"
#include "norl_mcp/mcp_request_checks.h"
#include "platform/loopback.h"

namespace norl {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint64_t kMaxBodyBytes = 65536;
constexpr std::uint32_t kMaxHeadBytes = 8192;
constexpr int kWorkerThreads = 2;
constexpr int kBlockingThreads = 4;
constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1u << 20;

// What every connection and request of one endpoint shares.
struct EndpointShared {
    McpState state;
    std::uint16_t port = 0;
    EndpointLimits limits;
    std::shared_ptr<Permits> connection_permits;
    std::shared_ptr<Permits> request_permits;
    asio::any_io_executor blocking;
};

McpRequestHead head_of(const http::request<http::string_body>& request) {
    McpRequestHead head{std::string(request.method_string()), std::string(request.target()), {}};
    for (const auto& field : request) {
        head.fields.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
    }
    return head;
}

struct HandledRequest {
    McpReply reply;
    bool body_read = false;  // a connection may carry a further request only after a whole body
};

// The head checks, the request permit, the body within its limit, then the
// JSON-RPC answer. The permit is held until the reply is built.
asio::awaitable<HandledRequest> handle_mcp_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                   HttpRequestParser& parser, std::shared_ptr<EndpointShared> shared) {
    auto token = co_await check_mcp_request_head(head_of(parser.get()), shared->state, shared->port, shared->blocking);
    if (!token) co_return HandledRequest{refuse_mcp_request(token.error())};
    auto permit = Permits::try_take(shared->request_permits);
    if (!permit) co_return HandledRequest{refuse_mcp_request(503)};

    // The size limit applies from here on, so that a large body is refused
    // with its status after the head checks rather than dropped unanswered.
    if (!co_await read_request_body(stream, buffer, parser, BodyLimits{kMaxBodyBytes, shared->limits.body}))
        co_return HandledRequest{refuse_mcp_request(413)};

    const std::string& body_text = parser.get().body();
    McpReply reply = co_await answer_mcp_body(shared->state, *token, body_text, shared->blocking, shared->limits.handling);
    co_return HandledRequest{std::move(reply), true};
}

http::response<http::string_body> http_reply(const McpReply& reply, unsigned version, bool keep_alive) {
    http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    if (reply.body) response.body() = *reply.body;
    response.keep_alive(keep_alive);
    response.prepare_payload();
    return response;
}

asio::awaitable<void> serve_requests(beast::tcp_stream& stream, std::shared_ptr<EndpointShared> shared) {
    beast::flat_buffer buffer = bounded_read_buffer(kMaxHeadBytes, kMaxBodyBytes);
    while (true) {
        HttpRequestParser parser;
        parser.header_limit(kMaxHeadBytes);
        parser.body_limit(boost::none);
        stream.expires_after(shared->limits.head);
        auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
        stream.expires_never();

        // A head that cannot be read, or a body whose end cannot be found,
        // is refused and the connection closed: the client learns why.
        HandledRequest handled;
        if (head_error) {
            auto status = head_error_status(head_error);
            if (!status) co_return;
            handled.reply = refuse_mcp_request(*status);
        } else if (has_unreadable_transfer_coding(parser)) {
            handled.reply = refuse_mcp_request(400);
        } else {
            handled = co_await handle_mcp_request(stream, buffer, parser, shared);
        }
        bool keep_alive = handled.body_read && parser.get().keep_alive();
        auto response = http_reply(handled.reply, parser.get().version(), keep_alive);
        auto [write_error, written] = co_await http::async_write(stream, response, kUseTuple);
        if (write_error) co_return;
        if (!keep_alive) {
            co_await close_gracefully(stream, kLingerLimit, kLingerBytes);
            co_return;
        }
    }
}

// One admitted connection, dropped when its time is up, even in the middle
// of a request. The connection permit goes back when the task ends.
asio::awaitable<void> serve_mcp_connection(asio::ip::tcp::socket socket, std::shared_ptr<EndpointShared> shared,
                                           [[maybe_unused]] Permits::Permit permit) {
    try {
        beast::tcp_stream stream(std::move(socket));
        asio::steady_timer lifetime(co_await asio::this_coro::executor);
        lifetime.expires_after(shared->limits.connection);
        co_await (serve_requests(stream, shared) || lifetime.async_wait(kUseTuple));
    } catch (const std::exception&) {
        // A cancelled or failed connection simply ends.
    }
}

void admit_connection(AdmittedConnection connection, const std::shared_ptr<EndpointShared>& shared) {
    if (!connection.loopback_peer) return;  // closed without a byte
    auto executor = connection.socket.get_executor();
    asio::co_spawn(executor, serve_mcp_connection(std::move(connection.socket), shared, std::move(connection.permit)),
                   asio::detached);
}

}  // namespace

// The running endpoint: its event loop, its blocking pool and its listener.
// Destroying it stops both loops and ends every connection and request.
class McpEndpoint {
public:
    McpEndpoint() : workers_(kWorkerThreads, "norl-mcp"), blocking_(kBlockingThreads, "norl-mcp-block"),
                    acceptor_(workers_.io()) {}
    ~McpEndpoint() {
        workers_.stop();
        blocking_.stop();
    }

    ThreadedLoop workers_;
    ThreadedLoop blocking_;
    asio::ip::tcp::acceptor acceptor_;
};

Result<std::uint16_t> start_mcp_http_server(McpHost& host, std::uint16_t port, const EndpointLimits& limits) {
    return host.server->with([&](std::shared_ptr<McpEndpoint>& slot) -> Result<std::uint16_t> {
        if (slot) return slot->acceptor_.local_endpoint().port();
        auto listener = listen_on_loopback(port);
        if (!listener)
            return fail("MCP port " + std::to_string(port) + " is in use. Close the other server and try again.");
        std::uint16_t bound = TRY(bound_port(listener->get()));

        std::shared_ptr<McpEndpoint> endpoint;
        try {
            endpoint = std::make_shared<McpEndpoint>();
        } catch (const std::exception& error) {
            return fail(error.what());
        }
        TRY(endpoint->workers_.start());
        TRY(endpoint->blocking_.start());
        beast::error_code error;
        endpoint->acceptor_.assign(asio::ip::tcp::v4(), listener->get(), error);
        if (error) return fail(error.message());
        listener->release();

        auto shared = std::make_shared<EndpointShared>(EndpointShared{
            host.state, bound, limits, std::make_shared<Permits>(limits.connections),
            std::make_shared<Permits>(limits.requests), endpoint->blocking_.io().get_executor()});
        asio::co_spawn(endpoint->workers_.io(),
                       accept_connections(endpoint->workers_.io(), endpoint->acceptor_, shared->connection_permits,
                                          [shared](AdmittedConnection connection) {
                                              admit_connection(std::move(connection), shared);
                                          }),
                       asio::detached);
        slot = std::move(endpoint);
        return bound;
    });
}

void stop_mcp_http_server(McpHost& host) {
    host.server->with([](std::shared_ptr<McpEndpoint>& slot) { slot.reset(); });
}

}  // namespace norl
