/*
 * Builds the list of AIs ready to answer: the desktop link's connected AIs first, then an entry
 * for the local model when the runtime has a current model.
 */
#include "norl_mcp/hub/ready_ais.h"

#include "norl_mcp/hub/hub_bridge.h"

namespace norl {

std::optional<std::pair<AiEntry, std::string>> local_model_ai_entry(const LocalRuntimeView& view) {
    if (!view.current) return std::nullopt;
    // The id and the provider are both kLocalAiId, and the entry is marked as not metered.
    AiEntry entry{.used_percent = std::nullopt,
                  .id = std::string(kLocalAiId),
                  .name = "Local model (" + view.current->name + ")",
                  .via = "Runs on this computer",
                  .provider = std::string(kLocalAiId),
                  .runs = "this computer",
                  .metered = false};
    // The second value is the runtime's model id, which is kept apart from the entry's fixed id.
    return std::pair{std::move(entry), view.current->id};
}

std::vector<AiEntry> ready_ais(const HubState& hub, const LocalRuntimeView& view) {
    std::vector<AiEntry> ready;
    // A failed read of the connected AIs counts as an empty list rather than an error.
    if (std::shared_ptr<HubBridge> link = hub_bridge(hub)) ready = link->connected_ais().value_or(std::vector<AiEntry>{});
    if (auto local = local_model_ai_entry(view)) ready.push_back(std::move(local->first));
    return ready;
}

}  // namespace norl
