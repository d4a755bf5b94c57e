#include "norl_mcp/loopback_http.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <sstream>

#include "http_server/asio_names.h"

namespace norl {

namespace {

using ReplyParser = http::response_parser<http::string_body>;

// Beast takes every 204 for bodiless, whatever its head says, and would leave
// an announced body unread; the endpoint's answer may still be a JSON body
// after a 204. Such a head is parsed again as a 200's, so that the body is
// read by the framing the head announces. (The head's own fields are asked:
// the parser's optional length trips GCC 12's maybe-uninitialized warning.)
bool announces_body(const ReplyParser& parser) { return parser.get().has_content_length() || parser.chunked(); }

bool parse_head_as_ok(ReplyParser& parser, http::response_header<> head) {
    head.result(http::status::ok);
    std::ostringstream text;
    text << head;
    const std::string bytes = text.str();
    beast::error_code error;
    parser.put(asio::buffer(bytes), error);
    return !error && parser.is_header_done();
}

}  // namespace

asio::awaitable<Result<LoopbackReply>> post_to_loopback(LoopbackPost post) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(post.limit);  // one deadline for connect, write and the whole reply

    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), post.port);
    auto [connect_error] = co_await stream.async_connect(endpoint, kUseTuple);
    if (connect_error) co_return fail("connect failed");

    http::request<http::string_body> request{http::verb::post, post.target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(post.port));
    for (auto& [name, value] : post.headers) request.set(name, value);
    request.body() = std::move(post.body);
    request.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, request, kUseTuple);
    if (write_error) co_return fail("write failed");

    beast::flat_buffer buffer;
    std::optional<ReplyParser> parser(std::in_place);
    parser->body_limit(post.reply_body_limit);
    auto [head_error, head_read] = co_await http::async_read_header(stream, buffer, *parser, kUseTuple);
    if (head_error) co_return fail("no complete reply");
    const unsigned status = parser->get().result_int();
    if (status == 204 && announces_body(*parser)) {
        http::response_header<> head = parser->get().base();
        parser.emplace();
        parser->body_limit(post.reply_body_limit);
        if (!parse_head_as_ok(*parser, std::move(head))) co_return fail("no complete reply");
    }
    auto [read_error, read] = co_await http::async_read(stream, buffer, *parser, kUseTuple);
    if (read_error) co_return fail("no complete reply");
    co_return LoopbackReply{status, std::move(parser->get().body())};
}

}  // namespace norl
