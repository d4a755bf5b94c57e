#pragma once
// The AIs that are ready to answer: the connected AIs of the desktop link,
// then the local model of this computer.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norl_mcp/hub/ai_entries.h"
#include "norl_mcp/hub/hub_state.h"
#include "runtime_parent/runtime_parent.h"

namespace norl {

// The local model's entry, named after the runtime's current model, and that
// model's library id; none while no model is current.
std::optional<std::pair<AiEntry, std::string>> local_model_ai_entry(const LocalRuntimeView& view);

// The link's connected AIs (none while it is absent), then the local model
// when there is one.
std::vector<AiEntry> ready_ais(const HubState& hub, const LocalRuntimeView& view);

}  // namespace norl
