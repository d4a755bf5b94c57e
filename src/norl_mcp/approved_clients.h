#pragma once
// The clients the user approved in the desktop application, from
// `norl-mcp.json`. The file is read again for every decision, so a revoked
// client or a switched-off MCP takes effect at the next request.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace norl {

struct McpState;

struct Client {
    std::string id;
    std::string name;
    std::string token;
    std::optional<std::string> ask_ais;
    std::optional<std::string> ask_best;
};

struct ClientSettings {
    bool enabled = false;
    std::vector<Client> clients;
};

// The file's record; a repeated key, a missing required member or a wrong
// type fails it as a whole.
Result<ClientSettings> client_settings_from_text(std::string_view text);

// An absent, unreadable, oversized or invalid file reads as switched off
// with no clients.
ClientSettings load_clients(const std::filesystem::path& data_dir);

// The first client, in file order, whose token is exactly this one.
std::optional<Client> client_with_token(const ClientSettings& settings, std::string_view token);

// True while the endpoint is open, MCP is switched on and some client has
// exactly this token. An empty token is never approved.
bool client_token_approved(const McpState& state, std::string_view token);

// The refusal of a tool whose caller's token no longer finds its client.
inline constexpr const char* kClientNoLongerApproved =
    "This client is no longer approved. Check Use in other apps in Norl.";

// The client with this token, whether or not MCP is switched on.
std::optional<Client> find_client_by_token(const std::filesystem::path& data_dir, std::string_view token);

}  // namespace norl
