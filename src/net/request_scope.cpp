/*
 * Reads and writes the redirect-target cell of a request scope, and attaches completion tokens to
 * a response's extensions.
 */
#include "net/request_scope.h"

#include "core/release_check.h"
#include "net/url.h"

namespace norl {

void note_redirect_target(RequestScope& scope, std::string_view url) {
    // Outside an open scope the URL is dropped, so last_redirect_target stays none.
    if (scope.redirect_target_open) scope.redirect_target = std::string(url);
}

std::optional<std::string> last_redirect_target(const RequestScope& scope) { return scope.redirect_target; }

std::optional<std::string> current_completion_token(const RequestScope& scope) {
    RELEASE_CHECK(scope.redirect_target_open, "no redirect-target scope is open");
    return scope.redirect_target;
}

bool redirected_to_other_https_origin(const RequestScope& scope, const std::optional<std::string>& url) {
    if (!scope.redirect_target || !url) return false;
    auto held = parse_url(*scope.redirect_target);
    if (!held || held->scheme != "https") return false;
    auto given = parse_url(*url);
    // A given URL that does not parse counts as another origin.
    return !given || origin_differs(*held, *given);
}

std::optional<CompletionToken> attach_completion_token(ResponseExtensions& extensions, std::string token) {
    // std::exchange stores the new token and hands back the old slot, which is none on first use.
    return std::exchange(extensions.completion_token, CompletionToken{std::move(token)});
}

}  // namespace norl
