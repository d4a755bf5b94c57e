#pragma once
// One HTTP request of the runtime API and its reply, as the router and the
// handlers see them. The connection layer reads the whole body (up to the
// limit) once the head has passed the access checks, so handlers never read
// from the network; a reply may stream its body piece by piece.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_header.h"

namespace norl {

// Names as received.
using HttpHeaders = std::vector<HttpHeader>;

// The values of every header called `name` (compared without regard to
// case), in the order received.
std::vector<std::string_view> header_values(const HttpHeaders& headers, std::string_view name);

struct PeerAddress {
    bool is_v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
};

inline constexpr std::size_t kRequestBodyLimit = 4194304;

struct RuntimeRequest {
    std::string method;
    std::string target;
    HttpHeaders headers;
    // None when the body was larger than the limit or could not be read.
    std::optional<std::string> body;
};

// The pieces of a streamed reply body, each sent as soon as it is produced.
class ReplyStream {
public:
    virtual ~ReplyStream() = default;
    // The next piece, or none when the body is complete.
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

struct RuntimeReply {
    std::uint16_t status = 200;
    HttpHeaders headers;
    std::string body;
    // When set, the body is sent chunked from the stream instead of `body`.
    std::unique_ptr<ReplyStream> stream;
};

}  // namespace norl
