#pragma once
// Taking the profile over when nothing serves the loopback MCP endpoint:
// the profile lock, the client's approval, the profile's services, the
// endpoint and the takeover watcher.
#include <memory>
#include <string>

namespace norl {

struct McpHost;

struct HostSetupOutcome {
    enum class Kind { hosting, relay_after_all, failed };
    Kind kind = Kind::failed;
    std::shared_ptr<McpHost> host;
    std::string failure;  // the sentence for standard error, when failed
};

HostSetupOutcome set_up_host(const std::string& token);

// Stops what the set-up started: the endpoint, the active downloads and the
// local runtime.
void stop_host(McpHost& host);

}  // namespace norl
