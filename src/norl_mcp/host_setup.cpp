#include "norl_mcp/host_setup.h"

#include <cstdlib>
#include <filesystem>

namespace norl {

struct McpHost {};

namespace {

HostSetupOutcome failed(std::string sentence) {
    HostSetupOutcome outcome;
    outcome.kind = HostSetupOutcome::Kind::failed;
    outcome.failure = std::move(sentence);
    return outcome;
}

}  // namespace

HostSetupOutcome set_up_host(const std::string& /*token*/) {
    const char* data_dir = std::getenv("NORL_MCP_DATA_DIR");
    if (data_dir == nullptr || !std::filesystem::path(data_dir).is_absolute())
        return failed("Use the configuration from Connect an agent in Norl. NORL_MCP_DATA_DIR is missing.");
    // This build cannot serve the endpoint itself yet, so it cannot take the
    // profile over.
    return failed("Norl is starting or another process owns this profile. Reconnect after it is ready.");
}

void stop_host(McpHost& /*host*/) {}

}  // namespace norl
