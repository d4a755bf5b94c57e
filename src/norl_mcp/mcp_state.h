#pragma once
// The state of the MCP endpoint in host mode. `McpState` is copied into
// every connection, request and tool; its paths are copied and every other
// member is shared, so all copies see the same objects.
#include <atomic>
#include <filesystem>
#include <memory>

#include "core/guarded.h"
#include "download/download_manager.h"
#include "net/shared_client.h"
#include "norl_mcp/hub/hub_state.h"
#include "core/permits.h"
#include "runtime_parent/runtime_parent.h"
#include "store/models_dir_context.h"

namespace norl {

class McpEndpoint;

struct McpState {
    std::filesystem::path data_dir;
    RuntimeContext runtime;
    DownloadManager downloads;
    EgressHandle egress;
    ModelsDirContext models;
    // Raised once by a takeover and never lowered; while raised no token is
    // approved.
    std::shared_ptr<std::atomic<bool>> closed;
    // One local run or model pull at a time.
    std::shared_ptr<Permits> run_lock;
    std::shared_ptr<HubState> hub;
};

// The runner's host record: the endpoint state and the running endpoint.
struct McpHost {
    McpState state;
    std::shared_ptr<Guarded<std::shared_ptr<McpEndpoint>>> server;
};

McpHost new_mcp_state(std::filesystem::path data_dir, RuntimeContext runtime, DownloadManager downloads,
                      EgressHandle egress, ModelsDirContext models);

}  // namespace norl
