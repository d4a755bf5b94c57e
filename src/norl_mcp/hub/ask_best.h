#pragma once
// ask_best: one answer from the AI that routing picks for the question,
// once the user has allowed the request, with the route it took and where
// the answer came from. With the decision core and the routing ledger on,
// the decision is recorded and its id returned.
#include <boost/asio/awaitable.hpp>

#include "norl_mcp/hub/wait_clock.h"
#include "norl_mcp/tool_dispatch.h"

namespace norl {

boost::asio::awaitable<ToolOutcome> ask_best_tool(ToolCall call);

// The same, with the clock of its waits given.
boost::asio::awaitable<ToolOutcome> ask_best_with_clock(ToolCall call, WaitClock clock);

}  // namespace norl
