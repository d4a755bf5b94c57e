#pragma once
// ask_my_ais and ask_compare: one question to several of the user's AIs,
// with the user's consent, answers collected side by side under a time
// budget and a short verdict from the local judge. Connected AIs answer only
// through the desktop application's link; without it a well-formed call is
// refused once its arguments and its client have passed their checks.
#include <boost/asio/awaitable.hpp>

#include "norl_mcp/hub/wait_clock.h"
#include "norl_mcp/tool_dispatch.h"

namespace norl {

boost::asio::awaitable<ToolOutcome> ask_my_ais_tool(ToolCall call);

// The same with the clock of its waits given.
boost::asio::awaitable<ToolOutcome> ask_my_ais_with_clock(ToolCall call, WaitClock clock);

}  // namespace norl
