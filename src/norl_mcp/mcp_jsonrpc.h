#pragma once
// One JSON-RPC 2.0 message to the MCP endpoint, from its body to its reply:
// ping, initialize, tools/list and tools/call; notifications get no reply.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "core/json.h"
#include "norl_mcp/mcp_reply.h"
#include "norl_mcp/mcp_state.h"

namespace norl {

// The version to answer an initialize with: a known one as requested, else
// the default.
std::string negotiate_protocol_version(const Json& params);

// The reply to one parsed message, or none for a notification.
boost::asio::awaitable<std::optional<Json>> handle_jsonrpc_message(McpState state, Json message, std::string token,
                                                                   boost::asio::any_io_executor blocking);

// The answer to a body that passed the head checks: parsed, the token
// checked again, the client's seen marker written (on the blocking pool),
// the message handled within `handling_limit` (504 when it runs longer) and
// the token checked a third time before the reply leaves.
boost::asio::awaitable<McpReply> answer_mcp_body(McpState state, std::string token, std::string body,
                                                 boost::asio::any_io_executor blocking,
                                                 std::chrono::steady_clock::duration handling_limit);

}  // namespace norl
