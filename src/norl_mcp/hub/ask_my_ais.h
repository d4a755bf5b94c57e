#pragma once
// ask_my_ais and ask_compare: one question to several of the user's AIs.
// Connected AIs answer only through the desktop application's link, which
// this program never holds, so a well-formed call is refused once its
// arguments and its client have passed their checks.
#include <boost/asio/awaitable.hpp>

#include "norl_mcp/tool_dispatch.h"

namespace norl {

boost::asio::awaitable<ToolOutcome> ask_my_ais_tool(ToolCall call);

}  // namespace norl
