/*
 * Checks a request head in a fixed order, so the status names the first failure. First the
 * address: host, origin and fetch site (403), path (404), exactly one Authorization header (401).
 * Then the token's standing, read on the blocking pool (401 or 503). Last the form: method (405),
 * protocol version (400) and content type (415). Header names are matched in lower case, as
 * McpRequestHead holds them.
 */
#include "norl_mcp/mcp_request_checks.h"

#include <algorithm>

#include "core/ascii.h"
#include "norl_mcp/approved_clients.h"
#include "norl_mcp/mcp_constants.h"
#include "norl_mcp/mcp_state.h"

namespace norl {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// Keeps every value under the name, so repeated headers stay visible to the caller.
std::vector<std::string_view> values_of(const McpRequestHead& head, std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& [field, value] : head.fields)
        if (field == name) values.push_back(value);
    return values;
}

// The request target with its query left out. The target is taken as it
// came, not parsed as a URI reference: "//evil/mcp" would have the path
// "/mcp" there, and "/mcp#frag" would lose its fragment.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

// Only the exact text passes: with port 11436, "localhost:11436" passes, while "localhost",
// "LOCALHOST:11436" or "[::1]:11436" do not.
bool host_names_us(std::string_view host, std::uint16_t port) {
    std::string suffix = ":";
    suffix += std::to_string(port);
    return is_visible_ascii(host) && (host == "127.0.0.1" + suffix || host == "localhost" + suffix);
}

bool fetch_site_allowed(std::string_view value) {
    return is_visible_ascii(value) && (value == "none" || value == "same-origin");
}

// The prefix is case-sensitive with a single space: "Bearer abc" gives "abc", while "bearer abc"
// gives an empty token.
std::string bearer_token(std::string_view authorization) {
    if (!is_visible_ascii(authorization) || !authorization.starts_with(kBearerPrefix)) return {};
    return std::string(authorization.substr(kBearerPrefix.size()));
}

// The checks before the token's approval: the host, the origin, the fetch
// site, the path and one Authorization header. Gives the bearer token.
std::expected<std::string, unsigned> check_request_address(const McpRequestHead& head, std::uint16_t port) {
    auto hosts = values_of(head, "host");
    auto origins = values_of(head, "origin");
    if (hosts.size() != 1 || origins.size() > 1) return std::unexpected(403u);
    if (!host_names_us(hosts.front(), port)) return std::unexpected(403u);
    if (!origins.empty() && !(is_visible_ascii(origins.front()) && origins.front() == "http://" + std::string(hosts.front())))
        return std::unexpected(403u);
    // Every Sec-Fetch-Site value must be none or same-origin; a request with no such header
    // passes.
    for (std::string_view site : values_of(head, "sec-fetch-site"))
        if (!fetch_site_allowed(site)) return std::unexpected(403u);

    if (target_path(head.target) != "/mcp") return std::unexpected(404u);

    auto authorizations = values_of(head, "authorization");
    // None or several Authorization headers give 401; a single malformed one passes here with an
    // empty token, left to the standing check.
    if (authorizations.size() != 1) return std::unexpected(401u);
    return bearer_token(authorizations.front());
}

// The checks after the approval: POST, the protocol version and the content
// type. None when all pass.
std::optional<unsigned> check_request_form(const McpRequestHead& head) {
    // Runs only for approved tokens, so an unapproved client gets 401 before learning its method
    // or type is wrong.
    if (head.method != "POST") return 405u;
    for (std::string_view version : values_of(head, "mcp-protocol-version"))
        if (!check_protocol_version_header(version)) return 400u;
    auto content_types = values_of(head, "content-type");
    // A missing content type is refused, unlike a missing protocol version header, and every
    // content type present must be JSON.
    if (content_types.empty()) return 415u;
    for (std::string_view type : content_types)
        if (!check_json_content_type(type)) return 415u;
    return std::nullopt;
}

}  // namespace

bool check_protocol_version_header(const std::optional<std::string_view>& value) {
    if (!value) return true;
    return is_visible_ascii(*value) && std::ranges::find(kProtocolVersions, *value) != kProtocolVersions.end();
}

bool check_json_content_type(const std::optional<std::string_view>& value) {
    if (!value || !is_visible_ascii(*value)) return false;
    // Parameters are cut at the first ';' and the rest trimmed: "Application/JSON ; charset=utf-8"
    // becomes "Application/JSON", which matches.
    std::string_view media_type = trim_http_space(value->substr(0, value->find(';')));
    return equals_ignoring_ascii_case(media_type, "application/json");
}

std::optional<unsigned> standing_refusal_status(const ClientStanding& standing) {
    if (standing.approved) return std::nullopt;
    return standing.undecided ? 503u : 401u;
}

boost::asio::awaitable<std::expected<std::string, unsigned>> check_mcp_request_head(
    McpRequestHead head, McpState state, std::uint16_t port, boost::asio::any_io_executor blocking) {
    auto token = check_request_address(head, port);
    if (!token) co_return std::unexpected(token.error());
    // Standing is read before the form checks, so a refused token never gets the more specific
    // 405, 400 or 415.
    ClientStanding standing = co_await client_standing(std::move(state), *token, std::move(blocking));
    if (auto refusal = standing_refusal_status(standing)) co_return std::unexpected(*refusal);
    if (auto status = check_request_form(head)) co_return std::unexpected(*status);
    co_return std::move(*token);
}

}  // namespace norl
