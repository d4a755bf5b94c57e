#pragma once
// The desktop application shows when each client last used the endpoint:
// one marker file per client, "mcp-seen-<id>.json", holding the Unix
// seconds of its last request.
#include <filesystem>

#include "norl_mcp/approved_clients.h"

namespace norl {

// Writes the client's marker. A client with an id that is not made of ASCII
// letters, digits and "-", or a write that fails, leaves everything as it
// was.
void mark_client_seen(const std::filesystem::path& data_dir, const Client& client);

}  // namespace norl
