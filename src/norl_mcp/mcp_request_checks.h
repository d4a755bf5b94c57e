#pragma once
// The checks of a request's head, before its body is read: loopback host
// name, no foreign web origin, the one path, an approved bearer token, POST,
// the protocol version and a JSON content type.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norl {

struct ClientStanding;
struct McpState;

struct McpRequestHead {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;  // names in lower case, in arrival order
};

// The status that refuses a request for its token's standing: none when the
// token is approved, 503 (busy) when it is undecided for want of descriptors
// or memory, else 401.
std::optional<unsigned> standing_refusal_status(const ClientStanding& standing);

// The presented bearer token, or the HTTP status of the first failed check.
// The clients file is read on `blocking`.
boost::asio::awaitable<std::expected<std::string, unsigned>> check_mcp_request_head(
    McpRequestHead head, McpState state, std::uint16_t port, boost::asio::any_io_executor blocking);

// An absent header passes; a present one must name a known version exactly.
bool check_protocol_version_header(const std::optional<std::string_view>& value);

// The media type, parameters ignored, must be application/json in any case.
bool check_json_content_type(const std::optional<std::string_view>& value);

}  // namespace norl
