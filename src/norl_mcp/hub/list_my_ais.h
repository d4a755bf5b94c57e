#pragma once
// list_my_ais: the AIs an agent may name in ask_my_ais and ask_compare.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "core/json.h"
#include "norl_mcp/hub/ai_entries.h"
#include "norl_mcp/mcp_state.h"
#include "norl_mcp/tool_dispatch.h"

namespace norl {

// The reply for a link state read before the list: {ais: [{id, name, runs,
// via}], connected_ais_available, note}.
Json list_my_ais_reply(bool connected, const std::vector<AiEntry>& ready);

boost::asio::awaitable<ToolOutcome> list_my_ais_tool(McpState state, boost::asio::any_io_executor blocking);

}  // namespace norl
