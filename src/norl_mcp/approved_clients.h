#pragma once
// The clients the user approved in the desktop application, from
// `norl-mcp.json`. The file is read again for every decision, so a revoked
// client or a switched-off MCP takes effect at the next request.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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

// As load_clients, but fails when this machine could not read the file for
// want of descriptors or memory: that says nothing about the clients.
Result<ClientSettings> read_clients(const std::filesystem::path& data_dir);

// The first client, in file order, whose token is exactly this one.
std::optional<Client> client_with_token(const ClientSettings& settings, std::string_view token);

// What the clients file says of one token.
struct ClientStanding {
    std::optional<Client> client;  // the first client with the token, whether or not MCP is switched on
    // The endpoint is open, MCP is switched on and the token, never an
    // empty one, found `client`.
    bool approved = false;
    // Not approved only because the file could not be read for want of
    // descriptors or memory: the token may well be good, so the caller
    // answers busy rather than unknown.
    bool undecided = false;
};

ClientStanding standing_of(const Result<ClientSettings>& read, bool endpoint_closed, std::string_view token);

// Reads the file on the blocking pool: the endpoint's coroutines look a
// token up through this, never on one of its async workers.
boost::asio::awaitable<ClientStanding> client_standing(McpState state, std::string token,
                                                       boost::asio::any_io_executor blocking);

// The refusal of a tool whose caller's token no longer finds its client.
inline constexpr const char* kClientNoLongerApproved =
    "This client is no longer approved. Check Use in other apps in Norl.";

// The refusal of a tool whose caller's approval ended while the call waited
// (for the single-flight lock, or for the user's consent).
inline constexpr const char* kRevokedWhileWaiting = "This client was revoked while waiting.";

// The client with this token, whether or not MCP is switched on, read here
// and now.
std::optional<Client> find_client_by_token(const std::filesystem::path& data_dir, std::string_view token);

}  // namespace norl
