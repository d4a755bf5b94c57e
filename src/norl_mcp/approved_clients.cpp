/*
 * Turns norl-mcp.json into ClientSettings and answers, for one token, whether its client is
 * approved. read_clients does the private-file read and the parse. load_clients and standing_of
 * collapse its failures, and client_with_token matches the token. client_standing runs the whole
 * lookup on the blocking pool for the endpoint's coroutines.
 */
#include "norl_mcp/approved_clients.h"

#include "core/json.h"
#include "core/secret_compare.h"
#include "core/stored_file_caps.h"
#include "http_server/run_blocking.h"
#include "norl_mcp/mcp_state.h"
#include "platform/private_files.h"
#include "platform/resource_shortage.h"

namespace norl {
namespace {

Result<std::string> required_text(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return fail(std::string("client needs a text ") + key);
    return found->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
    auto found = object.find(key);
    // An absent member and a JSON null both give no value; any other non-text type fails.
    if (found == object.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return fail(std::string("client ") + key + " must be a text or null");
    return std::optional<std::string>(found->get<std::string>());
}

Result<Client> client_from_json(const Json& value) {
    if (!value.is_object()) return fail("a client must be an object");
    Client client;
    // TRY returns at the first bad member, so one bad client fails the whole file in
    // client_settings_from_text.
    client.id = TRY(required_text(value, "id"));
    client.name = TRY(required_text(value, "name"));
    client.token = TRY(required_text(value, "token"));
    client.ask_ais = TRY(optional_text(value, "ask_ais"));
    client.ask_best = TRY(optional_text(value, "ask_best"));
    return client;
}

}  // namespace

Result<ClientSettings> client_settings_from_text(std::string_view text) {
    Json root = TRY(parse_json(text));
    if (!root.is_object()) return fail("norl-mcp.json must hold an object");
    auto enabled = root.find("enabled");
    auto clients = root.find("clients");
    // Members other than enabled and clients are not looked at.
    if (enabled == root.end() || !enabled->is_boolean()) return fail("norl-mcp.json needs enabled");
    if (clients == root.end() || !clients->is_array()) return fail("norl-mcp.json needs clients");
    ClientSettings settings;
    settings.enabled = enabled->get<bool>();
    for (const Json& entry : *clients) settings.clients.push_back(TRY(client_from_json(entry)));
    return settings;
}

Result<ClientSettings> read_clients(const std::filesystem::path& data_dir) {
    // Read through the private-file checks: a clients file that another
    // user can write could approve that user's own token.
    auto text = read_private_file(data_dir / "norl-mcp.json", kMaxClientsFileBytes);
    // Only a shortage is passed on as a failure. A missing or unreadable file, and below that an
    // invalid one, read as switched off with no clients.
    if (!text && is_resource_shortage(text.error())) return std::unexpected(std::move(text).error());
    if (!text) return ClientSettings{};
    return client_settings_from_text(*text).value_or(ClientSettings{});
}

ClientSettings load_clients(const std::filesystem::path& data_dir) {
    return read_clients(data_dir).value_or(ClientSettings{});
}

std::optional<Client> client_with_token(const ClientSettings& settings, std::string_view token) {
    for (const Client& client : settings.clients)
        if (secrets_equal(token, client.token)) return client;
    return std::nullopt;
}

ClientStanding standing_of(const Result<ClientSettings>& read, bool endpoint_closed, std::string_view token) {
    const ClientSettings settings = read.value_or(ClientSettings{});
    ClientStanding standing{.client = client_with_token(settings, token)};
    const bool may_be_approved = !endpoint_closed && !token.empty();
    // With a readable, switched-on file and a matching token, approved is true. After a shortage
    // the settings are empty, client is none and undecided is true. A closed endpoint or an empty
    // token makes both false, though client may still be filled.
    standing.approved = may_be_approved && settings.enabled && standing.client.has_value();
    standing.undecided = may_be_approved && !read;
    return standing;
}

boost::asio::awaitable<ClientStanding> client_standing(McpState state, std::string token,
                                                       boost::asio::any_io_executor blocking) {
    auto read = [state = std::move(state), token = std::move(token)] {
        // The closed flag is read on the pool thread together with the file.
        return standing_of(read_clients(state.data_dir), state.closed->load(), token);
    };
    co_return co_await run_blocking(std::move(blocking), std::move(read));
}

std::optional<Client> find_client_by_token(const std::filesystem::path& data_dir, std::string_view token) {
    // Unlike standing_of, this ignores enabled and the endpoint state, and a shortage reads as no
    // client.
    return client_with_token(load_clients(data_dir), token);
}

}  // namespace norl
