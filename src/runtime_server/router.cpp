/*
 * Decides whether a request may be served at all, then which handler answers it. `refuse_access`
 * looks only at the head and returns a ready 403 or 401 reply, or none when every check passes.
 * `route_runtime_request` is meant to run only after that, and maps the trimmed path and method to
 * a reply.
 */
#include "runtime_server/router.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/secret_compare.h"
#include "runtime_server/api_replies.h"
#include "runtime_server/completion_handler.h"
#include "runtime_server/embeddings_handler.h"

namespace norl {
namespace {

bool is_loopback(const PeerAddress& peer) {
    if (!peer.is_v6) return peer.bytes[0] == 127;
    for (std::size_t i = 0; i + 1 < peer.bytes.size(); ++i) {
        if (peer.bytes[i] != 0) return false;
    }
    return peer.bytes.back() == 1;
}

// The Host value must match exactly, port included: with port 8080, "localhost:8080" passes while
// "localhost", "LOCALHOST:8080" and "[::1]:8080" do not.
bool host_names_this_server(std::string_view host, std::uint16_t port) {
    std::string suffix = ":";
    suffix += std::to_string(port);
    return is_visible_ascii(host) && (host == "127.0.0.1" + suffix || host == "localhost" + suffix);
}

// Every value must pass: a repeated header cannot slip a foreign site in
// behind an allowed first value.
bool sent_by_this_origin_or_none(const std::vector<std::string_view>& sec_fetch_site) {
    return std::ranges::all_of(sec_fetch_site, [](std::string_view site) {
        return is_visible_ascii(site) && (site == "same-origin" || site == "none");
    });
}

RuntimeReply forbidden() {
    return openai_error_reply({"Only apps on this computer can use this server.", "forbidden", 403});
}

RuntimeReply unauthorized() {
    auto reply = openai_error_reply(
        {"Missing or wrong token. Copy it from Quillmere Settings, Local server.", "invalid_api_key", 401});
    reply.headers.push_back({"www-authenticate", "Bearer"});
    return reply;
}

RuntimeReply wrong_method() {
    return openai_error_reply({"Wrong method for this route.", "method_not_allowed", 405});
}

}  // namespace

// The checks run in a fixed order and the first failure answers: peer, then Host and Origin
// counts, the Host value, Origin, Sec-Fetch-Site, and only then the token. A request from
// elsewhere gets 403 without its token being looked at.
std::optional<RuntimeReply> refuse_access(const ApiState& state, const PeerAddress& peer,
                                          const RuntimeRequest& request) {
    if (!is_loopback(peer)) return forbidden();
    const auto hosts = header_values(request.headers, "host");
    const auto origins = header_values(request.headers, "origin");
    if (hosts.size() != 1 || origins.size() > 1) return forbidden();
    if (!host_names_this_server(hosts.front(), state.port)) return forbidden();
    if (!origins.empty()) {
        const std::string expected = "http://" + std::string(hosts.front());
        if (!is_visible_ascii(origins.front()) || origins.front() != expected) return forbidden();
    }
    if (!sent_by_this_origin_or_none(header_values(request.headers, "sec-fetch-site"))) return forbidden();

    const auto authorizations = header_values(request.headers, "authorization");
    if (authorizations.size() != 1) return unauthorized();
    // A value with characters outside visible ASCII is compared as an empty view, so it cannot
    // equal "Bearer " plus the token.
    std::string_view given = is_visible_ascii(authorizations.front()) ? authorizations.front() : "";
    if (!secrets_equal(given, "Bearer " + state.token)) return unauthorized();
    return std::nullopt;
}

std::string trimmed_route_path(std::string_view target) {
    // An absolute-form target ("http://host/path") names its path after the
    // authority.
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
        auto path_start = target.find('/', scheme + 3);
        target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
    }
    std::string_view path = target.substr(0, target.find('?'));
    while (path.ends_with('/')) path.remove_suffix(1);
    return std::string(path);
}

// Each known path answers one method, and any other method on it, HEAD included, gets 405 rather
// than 404. Unknown paths get 404 naming the trimmed path. Only the embeddings handler receives
// the blocking executor.
boost::asio::awaitable<RuntimeReply> route_runtime_request(const ApiState& state, const RuntimeRequest& request,
                                                           boost::asio::any_io_executor blocking) {
    const std::string path = trimmed_route_path(request.target);
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    if (path == "/health") co_return get ? health_reply(*state.shared) : wrong_method();
    if (path == "/slots") co_return get ? slots_reply(*state.shared) : wrong_method();
    if (path == "/v1/models") co_return get ? models_reply(state) : wrong_method();
    if (path == "/v1/chat/completions") {
        if (!post) co_return wrong_method();
        co_return co_await handle_completion(state, CompletionKind::chat, request);
    }
    if (path == "/v1/completions") {
        if (!post) co_return wrong_method();
        co_return co_await handle_completion(state, CompletionKind::text, request);
    }
    if (path == "/v1/embeddings") {
        if (!post) co_return wrong_method();
        co_return co_await handle_embeddings(state, request, std::move(blocking));
    }
    co_return openai_error_reply({"No route " + path + ".", "unknown_route", 404});
}

}  // namespace norl
