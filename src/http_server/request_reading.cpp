#include "http_server/request_reading.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace norl {

namespace beast = boost::beast;
namespace http = beast::http;

beast::flat_buffer bounded_read_buffer(std::size_t header_limit, std::uint64_t body_limit) {
    return beast::flat_buffer(header_limit + static_cast<std::size_t>(body_limit));
}

std::optional<unsigned> head_error_status(const boost::system::error_code& error) {
    if (error.category() != http::make_error_code(http::error::bad_field).category()) return std::nullopt;
    if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
    if (error == http::error::header_limit || error == http::error::buffer_overflow) return 431u;
    if (error == http::error::body_limit) return 413u;
    return 400u;
}

bool has_unreadable_transfer_coding(const HttpRequestParser& parser) {
    const auto& head = parser.get();
    const auto codings = head.count(http::field::transfer_encoding);
    if (codings == 0) return false;
    return codings > 1 || !beast::iequals(head[http::field::transfer_encoding], "chunked");
}

RequestBodyLimit::RequestBodyLimit(HttpRequestParser& parser, std::uint64_t limit) : parser_(parser), limit_(limit) {
    parser_.body_limit(limit);
    parser_.on_chunk_header(*this);
}

void RequestBodyLimit::operator()(std::uint64_t size, beast::string_view extensions, boost::system::error_code& error) {
    extension_bytes_ += extensions.size();
    if (parser_.get().body().size() + size + extension_bytes_ > limit_) error = http::error::body_limit;
}

}  // namespace norl
