#pragma once
// Reading HTTP/1 requests with Beast within bounds, for the program's two
// servers. On its own, Beast buffers a chunk line of any length, reads a
// transfer coding other than chunked as "no body" (so the body passes for the
// next request) and reports a malformed or oversized head only as an error
// code. These give each of those cases its answer.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string_type.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace norl {

using HttpRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A connection's read buffer. A server never needs to hold more at once than
// one head or one chunk line with its extensions, so a longer one fails to
// read (buffer overflow) instead of growing the buffer.
boost::beast::flat_buffer bounded_read_buffer(std::size_t header_limit, std::uint64_t body_limit);

// The status for a head that could not be read: 431 over the header limit,
// 413 when its declared length is over the body limit, 400 when it is
// malformed (a bad or conflicting length, a control byte in a value, ...);
// none when the client left or the time ran out, with nothing to answer.
std::optional<unsigned> head_error_status(const boost::system::error_code& error);

// True when the request names any transfer coding but chunked alone: its
// body can be neither read nor told apart from what follows it.
bool has_unreadable_transfer_coding(const HttpRequestParser& parser);

// Sets the body limit of one request, with the extensions of chunk lines
// counted like body bytes. The parser keeps a reference to this object, so
// it must outlive the parser's reads.
class RequestBodyLimit {
public:
    RequestBodyLimit(HttpRequestParser& parser, std::uint64_t limit);
    RequestBodyLimit(const RequestBodyLimit&) = delete;
    RequestBodyLimit& operator=(const RequestBodyLimit&) = delete;

    // Beast's chunk-header callback; the chunk sizes it checks itself.
    void operator()(std::uint64_t size, boost::beast::string_view extensions, boost::system::error_code& error);

private:
    HttpRequestParser& parser_;
    std::uint64_t limit_;
    std::uint64_t extension_bytes_ = 0;
};

struct BodyLimits {
    std::uint64_t bytes = 0;                     // of the body, chunk extensions included
    std::chrono::steady_clock::duration time{};  // for the whole body
};

// Reads the body after a head the server accepted: first "100 Continue"
// when the client waits for it, then the body within `limits`. A declared
// length over the limit is refused before anything is read. False when the
// body was too large, too slow, malformed or cut off; the connection then
// carries no further request.
boost::asio::awaitable<bool> read_request_body(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                               HttpRequestParser& parser, BodyLimits limits);

}  // namespace norl
