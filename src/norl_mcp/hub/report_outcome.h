#pragma once
// report_outcome: the agent that got an ask_best answer reports whether a
// check of its own passed (its tests, its build, ...). The report becomes one
// low-weight agent attempt in the routing ledger. A decision takes one
// report, within an hour of the decision and only from the client it was
// issued to; the same report again is answered as recorded without a second
// write.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/json.h"
#include "norl_mcp/hub/hub_state.h"
#include "norl_mcp/tool_dispatch.h"

namespace norl {

// Unix seconds; a parameter so that the hour's edges are tested without waiting.
using UnixClock = std::function<std::uint64_t()>;

// Everything after the client is known: the arguments, the pending decision
// and the write. `now` is read once the pending-decision lock is held.
ToolOutcome report_client_outcome(HubState& hub, const std::filesystem::path& data_dir, std::string_view client_id,
                                  const Json& arguments, const UnixClock& now);

boost::asio::awaitable<ToolOutcome> report_outcome_tool(ToolCall call);

}  // namespace norl
