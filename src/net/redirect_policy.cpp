/*
 * Decides, for each redirect, whether the shared client follows it, stops or fails. A
 * manual-redirect scope stops it at once. Otherwise the target is noted in the scope, then the hop
 * count and the https rule are checked. A hop to another host is written to the egress log before
 * it is followed.
 */
#include "net/redirect_policy.h"

#include "net/egress_log.h"
#include "net/url.h"

namespace norl {
namespace {

RedirectDecision refuse(std::string text) { return {RedirectDecision::Action::fail, std::move(text)}; }

}  // namespace

bool is_allowed_redirect_target(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed || parsed->host.empty()) return false;
    if (parsed->scheme == "https") return true;
    // Plain http is allowed only to loopback; the IPv6 loopback matches with its brackets because
    // parse_url keeps them.
    return parsed->scheme == "http" &&
           (parsed->host == "127.0.0.1" || parsed->host == "localhost" || parsed->host == "[::1]");
}

RedirectDecision redirect_policy(const RedirectAttempt& attempt, RequestScope* scope,
                                 const std::filesystem::path& egress_log) {
    if (scope != nullptr && scope->manual_redirects == true) return {RedirectDecision::Action::stop, {}};
    // Noted before any check, so a target that is then refused is still what last_redirect_target
    // reports.
    if (scope != nullptr) note_redirect_target(*scope, attempt.target);
    if (attempt.visited.size() > kMaxVisitedUrls) return refuse("too many redirects");

    auto last = parse_url(attempt.visited.back());
    if (last && last->scheme == "https" && !is_allowed_redirect_target(attempt.target))
        return refuse("redirect away from https refused");

    auto target = parse_url(attempt.target);
    std::string target_host = target && !target->host.empty() ? target->host : "unknown host";
    // Hosts alone are compared: a change of scheme or port on the same host is followed without an
    // egress record.
    bool same_host = last && !last->host.empty() && last->host == target_host;
    if (same_host) return {RedirectDecision::Action::follow, {}};
    if (!record_egress(egress_log, target_host, EgressKind::download, "redirect"))
        return refuse("could not record the network request");
    return {RedirectDecision::Action::follow, {}};
}

}  // namespace norl
