#pragma once
// The desktop application shows when each client last used the endpoint:
// one marker file per client, "mcp-seen-<id>.json", holding the Unix
// seconds of its last request.
#include <filesystem>
#include <string_view>

namespace norl {

// Writes the marker of the client that has this token. A client unknown,
// with an id that is not made of ASCII letters, digits and "-", or a write
// that fails leaves everything as it was.
void mark_client_seen(const std::filesystem::path& data_dir, std::string_view token);

}  // namespace norl
