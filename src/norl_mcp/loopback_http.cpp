#include "norl_mcp/loopback_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace norl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<Result<LoopbackReply>> post_to_loopback(LoopbackPost post) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(post.limit);  // one deadline for connect, write and the whole reply

    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), post.port);
    auto [connect_error] = co_await stream.async_connect(endpoint, use_tuple);
    if (connect_error) co_return fail("connect failed");

    http::request<http::string_body> request{http::verb::post, post.target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(post.port));
    for (auto& [name, value] : post.headers) request.set(name, value);
    request.body() = std::move(post.body);
    request.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, request, use_tuple);
    if (write_error) co_return fail("write failed");

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(post.reply_body_limit);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_error) co_return fail("no complete reply");
    co_return LoopbackReply{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace norl
