/*
 * Helpers around a Beast request parser: a read buffer whose size is capped by the limits, a
 * mapping from head-read errors to statuses, a check of the transfer-coding header, a chunk-header
 * hook that counts extension bytes against the body limit, and a body read that races a timer.
 * read_request_body expects a parser whose head is already read. It installs a RequestBodyLimit as
 * a local, so the hook lives exactly as long as the read it guards.
 */
#include "http_server/request_reading.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <string_view>
#include <variant>

#include "http_server/asio_names.h"

namespace norl {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

bool wants_continue(const http::request<http::string_body>& head) {
    auto expect = head.find(http::field::expect);
    return head.version() >= 11 && expect != head.end() && beast::iequals(expect->value(), "100-continue");
}

}  // namespace

beast::flat_buffer bounded_read_buffer(std::size_t header_limit, std::uint64_t body_limit) {
    // A flat_buffer built with a size treats it as its maximum. For example, 8192 and 1048576 cap
    // the buffer at 1056768 bytes.
    return beast::flat_buffer(header_limit + static_cast<std::size_t>(body_limit));
}

std::optional<unsigned> head_error_status(const boost::system::error_code& error) {
    // Only errors in Beast's HTTP category map to a status; socket errors such as a reset or a
    // timeout get none.
    if (error.category() != http::make_error_code(http::error::bad_field).category()) return std::nullopt;
    // These two mean the client stopped sending mid-message or before it, so there is no one left
    // to answer.
    if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
    if (error == http::error::header_limit || error == http::error::buffer_overflow) return 431u;
    if (error == http::error::body_limit) return 413u;
    return 400u;
}

bool has_unreadable_transfer_coding(const HttpRequestParser& parser) {
    const auto& head = parser.get();
    const auto codings = head.count(http::field::transfer_encoding);
    if (codings == 0) return false;
    // Two transfer-encoding fields, or one whose value is "gzip, chunked" or "identity", are
    // unreadable. Only a single field equal to chunked, ignoring case, passes.
    return codings > 1 || !beast::iequals(head[http::field::transfer_encoding], "chunked");
}

RequestBodyLimit::RequestBodyLimit(HttpRequestParser& parser, std::uint64_t limit) : parser_(parser), limit_(limit) {
    // The parser checks declared lengths and chunk sizes against this limit itself; the callback
    // only adds the extension bytes.
    parser_.body_limit(limit);
    parser_.on_chunk_header(*this);
}

void RequestBodyLimit::operator()(std::uint64_t size, beast::string_view extensions, boost::system::error_code& error) {
    extension_bytes_ += extensions.size();
    // Extension bytes add up across all chunks. For example, with limit 100, 60 body bytes so far,
    // a 30-byte chunk and 11 extension bytes in total, 60 + 30 + 11 = 101 fails.
    if (parser_.get().body().size() + size + extension_bytes_ > limit_) error = http::error::body_limit;
}

asio::awaitable<bool> read_request_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, HttpRequestParser& parser,
                                        BodyLimits limits) {
    if (parser.is_done()) co_return true;
    // Refusing an oversized declared length here means no 100 Continue is sent for a body that
    // would be rejected anyway.
    if (parser.content_length() && *parser.content_length() > limits.bytes) co_return false;
    if (wants_continue(parser.get())) {
        auto [error, written] = co_await asio::async_write(stream, asio::buffer(kContinueLine), kUseTuple);
        if (error) co_return false;
    }
    RequestBodyLimit body_limit(parser, limits.bytes);
    asio::steady_timer time_limit(co_await asio::this_coro::executor);
    time_limit.expires_after(limits.time);
    // Whichever operation finishes first cancels the other. Index 0 means the read won, and the
    // first element of its tuple is the read's error.
    auto outcome = co_await (http::async_read(stream, buffer, parser, kUseTuple) || time_limit.async_wait(kUseTuple));
    co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
}

}  // namespace norl
