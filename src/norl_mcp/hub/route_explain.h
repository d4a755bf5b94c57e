#pragma once
// route_explain: who ask_best would ask for a question and why, and what
// ask_best would do now. Sends nothing, asks nobody, stores nothing.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/json.h"
#include "norl_mcp/hub/choose_best_ai.h"
#include "norl_mcp/tool_dispatch.h"

namespace norl {

// "nobody_can_answer", "turned_off", "user_tap_needed", "ready" or
// "user_allow_needed", the first that applies. `setting` is the client's
// ask_best setting, compared exactly.
std::string ask_best_would(const RouteChoice& choice, const std::optional<std::string>& setting);

// {status "explained", route, ask_best_would, connected_ais_available, note}.
Json route_explain_reply(const RouteChoice& choice, const std::optional<std::string>& setting, bool connected);

boost::asio::awaitable<ToolOutcome> route_explain_tool(ToolCall call);

}  // namespace norl
