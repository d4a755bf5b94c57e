#include "runtime_server/runtime_http.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "http_server/accept_loop.h"
#include "http_server/asio_names.h"
#include "http_server/graceful_close.h"
#include "http_server/request_reading.h"
#include "http_server/threaded_loop.h"
#include "platform/thread_start.h"
#include "runtime_server/api_replies.h"
#include "runtime_server/router.h"

namespace norl {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr int kWorkerThreads = 2;
// Embedding jobs; the embedder runs one call at a time anyway.
constexpr int kBlockingThreads = 2;
constexpr std::size_t kHeaderSizeLimit = 64 * 1024;
// How long and how much a closing connection keeps reading of what its
// client still sends: enough to take in a refused body of the largest size.
constexpr auto kLingerTimeLimit = std::chrono::seconds(1);
constexpr std::size_t kLingerByteLimit = 2 * kRequestBodyLimit;

struct RequestInProgress {
    explicit RequestInProgress(std::atomic<int>& count) : count(count) { ++count; }
    ~RequestInProgress() { --count; }
    std::atomic<int>& count;
};

PeerAddress peer_address(const tcp::endpoint& endpoint) {
    PeerAddress peer;
    const auto address = endpoint.address();
    peer.is_v6 = address.is_v6();
    if (peer.is_v6) {
        peer.bytes = address.to_v6().to_bytes();
    } else {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), peer.bytes.begin());
    }
    return peer;
}

// The head of a request; its body is added once it has been read.
RuntimeRequest runtime_request(const http::request<http::string_body>& head) {
    RuntimeRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    return request;
}

template <class Response>
void set_headers(Response& response, const RuntimeReply& reply, unsigned version, bool keep_alive) {
    response.version(version);
    response.result(reply.status);
    for (const auto& header : reply.headers) response.insert(header.name, header.value);
    response.keep_alive(keep_alive);
}

// Completes when the client has closed its side or the connection broke.
// Bytes that arrive instead (a pipelined request) leave that unknown, so
// the watch then simply lasts until it is cancelled. A peek rather than a
// readiness wait: a readiness report can be stale (the data it announced
// was already read on another worker thread), while a peek completes only
// on a byte or the end of the stream, and consumes nothing.
asio::awaitable<void> until_peer_leaves(tcp::socket& socket) {
    char next = 0;
    auto [error, peeked] = co_await socket.async_receive(asio::buffer(&next, 1), tcp::socket::message_peek, kUseTuple);
    if (error) co_return;
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(kUseTuple);
}

// Sends the reply; true when the connection can carry another request.
asio::awaitable<bool> send_reply(beast::tcp_stream& stream, RuntimeReply reply, unsigned version, bool keep_alive,
                                 bool head_request) {
    if (head_request) {
        http::response<http::empty_body> head;
        set_headers(head, reply, version, keep_alive);
        head.content_length(reply.body.size());
        auto [error, written] = co_await http::async_write(stream, head, kUseTuple);
        co_return !error && keep_alive;
    }
    if (!reply.stream) {
        http::response<http::string_body> response;
        set_headers(response, reply, version, keep_alive);
        response.body() = std::move(reply.body);
        response.prepare_payload();
        auto [error, written] = co_await http::async_write(stream, response, kUseTuple);
        co_return !error && keep_alive;
    }

    // Streamed: chunked for HTTP/1.1; an HTTP/1.0 client reads to the end of
    // the connection instead.
    const bool chunked = version >= 11;
    http::response<http::empty_body> head;
    set_headers(head, reply, version, keep_alive && chunked);
    head.chunked(chunked);
    http::response_serializer<http::empty_body> serializer(head);
    if (auto [error, written] = co_await http::async_write_header(stream, serializer, kUseTuple); error)
        co_return false;
    for (;;) {
        auto next = co_await (reply.stream->next() || until_peer_leaves(stream.socket()));
        if (next.index() == 1) co_return false;
        auto piece = std::get<0>(std::move(next));
        if (!piece) break;
        if (piece->empty()) continue;  // an empty chunk would end the body
        auto [error, written] = chunked
                                    ? co_await asio::async_write(stream, http::make_chunk(asio::buffer(*piece)), kUseTuple)
                                    : co_await asio::async_write(stream, asio::buffer(*piece), kUseTuple);
        if (error) co_return false;
    }
    if (!chunked) co_return false;
    auto [error, written] = co_await asio::async_write(stream, http::make_chunk_last(), kUseTuple);
    co_return !error && keep_alive;
}

// The reply to a head that is not valid HTTP/1.1 or is too large.
RuntimeReply head_refusal(unsigned status) {
    if (status == 431) return openai_error_reply({"The request headers are larger than 64 KB.", "headers_too_large", 431});
    return openai_error_reply(invalid_request("The request is not valid HTTP/1.1."));
}

// Sends a refusal and ends the connection: a body that may follow is never
// read.
asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, RuntimeReply reply, unsigned version,
                                       bool head_request) {
    co_await send_reply(stream, std::move(reply), version, false, head_request);
    co_await close_gracefully(stream, kLingerTimeLimit, kLingerByteLimit);
}

// One admitted connection; its permit of the connection cap goes back when
// the task ends. Each request is checked on its head (its form, then the
// access checks) before its body is read, so a caller without the token
// never gets more than a head read.
asio::awaitable<void> serve_runtime_connection(beast::tcp_stream stream, PeerAddress peer,
                                               std::shared_ptr<const ApiState> state, asio::any_io_executor blocking,
                                               RuntimeHttpLimits limits,
                                               std::atomic<int>& requests_in_progress,
                                               [[maybe_unused]] Permits::Permit permit) {
    // Room for one head: a longer chunk line or trailer is refused, so that a
    // connection holds little more than one body.
    beast::flat_buffer buffer(kHeaderSizeLimit);
    for (;;) {
        HttpRequestParser parser;
        parser.header_limit(kHeaderSizeLimit);
        parser.body_limit(boost::none);  // a declared length is judged after the access checks
        stream.expires_after(limits.head);
        auto [head_error, head_read] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
        stream.expires_never();
        if (head_error) {
            if (auto status = head_error_status(head_error))
                co_await refuse_and_close(stream, head_refusal(*status), 11, false);
            co_return;
        }
        if (has_unreadable_transfer_coding(parser)) {
            co_await refuse_and_close(stream, head_refusal(400), parser.get().version(), false);
            co_return;
        }
        const unsigned version = parser.get().version();
        const bool head_request = parser.get().method() == http::verb::head;
        RuntimeRequest request = runtime_request(parser.get());
        if (auto refusal = refuse_access(*state, peer, request)) {
            co_await refuse_and_close(stream, std::move(*refusal), version, head_request);
            co_return;
        }
        const bool body_read =
            co_await read_request_body(stream, buffer, parser, BodyLimits{kRequestBodyLimit, limits.body});
        if (body_read) request.body = std::move(parser.get().body());
        const bool keep_alive = body_read && parser.get().keep_alive();

        RequestInProgress counted(requests_in_progress);
        // A client that leaves while its request is handled drops the
        // handler, and with it the job's reply channel; a handler that
        // waits for the blocking pool goes once that work has returned.
        auto outcome = co_await (route_runtime_request(*state, request, blocking) || until_peer_leaves(stream.socket()));
        if (outcome.index() == 1) co_return;
        if (!co_await send_reply(stream, std::get<0>(std::move(outcome)), version, keep_alive, head_request)) {
            co_await close_gracefully(stream, kLingerTimeLimit, kLingerByteLimit);
            co_return;
        }
    }
}

}  // namespace

struct RuntimeHttpServer::Impl {
    explicit Impl(const RuntimeHttpLimits& limits) : limits(limits) {}
    asio::io_context context{kWorkerThreads};
    asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(context);
    tcp::acceptor acceptor{asio::make_strand(context)};
    std::shared_ptr<const ApiState> state;
    RuntimeHttpLimits limits;
    std::shared_ptr<Permits> connection_permits = std::make_shared<Permits>(limits.connections);
    std::atomic<int> requests_in_progress{0};
    std::vector<std::thread> workers;
    // After the context: destroyed first, while the jobs it may still hold
    // can reach the context their callers wait on.
    ThreadedLoop blocking{kBlockingThreads, "qm-runtime-pool"};
};

namespace {

void admit_runtime_connection(RuntimeHttpServer::Impl& server, AdmittedConnection connection) {
    boost::system::error_code no_peer;
    const auto endpoint = connection.socket.remote_endpoint(no_peer);
    if (no_peer) return;
    auto executor = connection.socket.get_executor();
    asio::co_spawn(executor,
                   serve_runtime_connection(beast::tcp_stream(std::move(connection.socket)), peer_address(endpoint),
                                            server.state, server.blocking.io().get_executor(), server.limits,
                                            server.requests_in_progress,
                                            std::move(connection.permit)),
                   asio::detached);
}

}  // namespace

RuntimeHttpServer::RuntimeHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RuntimeHttpServer::~RuntimeHttpServer() { shutdown(); }

Result<std::unique_ptr<RuntimeHttpServer>> RuntimeHttpServer::start(UniqueFd listener,
                                                                    std::shared_ptr<const ApiState> state,
                                                                    const RuntimeHttpLimits& limits) {
    auto impl = std::make_unique<Impl>(limits);
    impl->state = std::move(state);
    for (int i = 0; i < kWorkerThreads; ++i) {
        auto worker = start_named_thread("qm-runtime-http", [&context = impl->context] { context.run(); });
        if (!worker) {
            // Its destructor stops and joins the workers already running.
            std::unique_ptr<RuntimeHttpServer> partial(new RuntimeHttpServer(std::move(impl)));
            return std::unexpected(std::move(worker).error());
        }
        impl->workers.push_back(std::move(*worker));
    }
    if (auto started = impl->blocking.start(); !started) {
        std::unique_ptr<RuntimeHttpServer> partial(new RuntimeHttpServer(std::move(impl)));
        return std::unexpected(std::move(started).error());
    }
    // When the runtime cannot take the listener over, no connection is ever
    // served; the child still runs until its standard input ends.
    boost::system::error_code error;
    impl->acceptor.assign(tcp::v4(), listener.get(), error);
    if (!error) {
        listener.release();
        auto& server = *impl;
        asio::co_spawn(impl->acceptor.get_executor(),
                       accept_connections(impl->context, impl->acceptor, impl->connection_permits,
                                          [&server](AdmittedConnection connection) {
                                              admit_runtime_connection(server, std::move(connection));
                                          }),
                       asio::detached);
    }
    return std::unique_ptr<RuntimeHttpServer>(new RuntimeHttpServer(std::move(impl)));
}

void RuntimeHttpServer::stop_accepting() {
    asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
}

void RuntimeHttpServer::wait_for_requests(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (impl_->requests_in_progress > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void RuntimeHttpServer::shutdown() {
    impl_->keep_running.reset();
    impl_->context.stop();
    for (auto& worker : impl_->workers) {
        if (worker.joinable()) worker.join();
    }
    // A job still running finishes first; its answer goes nowhere.
    impl_->blocking.stop();
}

}  // namespace norl
