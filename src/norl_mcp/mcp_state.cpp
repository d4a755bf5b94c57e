/*
 * Builds the host record: a closed flag that starts false, a run lock with one permit, a fresh hub
 * state, and an empty guarded endpoint slot that start_mcp_http_server fills.
 */
#include "norl_mcp/mcp_state.h"

namespace norl {

McpHost new_mcp_state(std::filesystem::path data_dir, RuntimeContext runtime, DownloadManager downloads,
                      EgressHandle egress, ModelsDirContext models) {
    McpState state{std::move(data_dir),
                   std::move(runtime),
                   std::move(downloads),
                   std::move(egress),
                   std::move(models),
                   std::make_shared<std::atomic<bool>>(false),
                   std::make_shared<Permits>(1),
                   std::make_shared<HubState>()};
    return McpHost{std::move(state), std::make_shared<Guarded<std::shared_ptr<McpEndpoint>>>()};
}

}  // namespace norl
