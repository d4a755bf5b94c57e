#pragma once
// The hub's short memory of the last questions put to the user's AIs.
#include <string>
#include <string_view>
#include <vector>

#include "norl_mcp/hub/ai_entries.h"
#include "norl_mcp/hub/hub_state.h"

namespace norl {

// Puts an entry for this request at the front, with the AIs' names in the
// given order and the time now, and keeps the newest 20.
void log_recent_request(HubState& hub, std::string_view client_name, std::string_view tool,
                        const std::vector<AiEntry>& ais, std::string status);

}  // namespace norl
