#pragma once
// Request scopes: what one task lets the shared HTTP client know while the
// client works on that task's request. A scope is an object the task owns and
// lends to its own requests, so concurrent requests never see each other's
// values. A transfer uses the scope until its response head is known; the
// task reads it after that.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace norl {

struct RequestScope {
    // Manual-redirect scope: when true, a redirect reply is handed back to the
    // caller instead of being followed. Absent outside such a scope.
    std::optional<bool> manual_redirects;
    // Redirect-target scope: whether one is open, and the URL the request was
    // last redirected to (none at the start of the scope).
    bool redirect_target_open = false;
    std::optional<std::string> redirect_target;

    // A scope with an open, empty redirect-target cell.
    static RequestScope with_redirect_target() { return RequestScope{std::nullopt, true, std::nullopt}; }
};

// Inside a redirect-target scope, replaces the held URL; otherwise nothing.
void note_redirect_target(RequestScope& scope, std::string_view url);
// The URL held by the scope, or none when nothing has been noted.
std::optional<std::string> last_redirect_target(const RequestScope& scope);
// True when the scope holds an https URL, a URL is given, and the given URL's
// origin differs from the held one's (an opaque origin always differs).
bool redirected_to_other_https_origin(const RequestScope& scope, const std::optional<std::string>& url);

// Runs `send` (which starts a request with this scope and waits for its head)
// with the manual-redirect flag set, then restores the caller's own value.
template <class Send>
auto poll_with_manual_redirects(RequestScope& scope, bool flag, Send&& send) {
    struct Restore {
        RequestScope& scope;
        std::optional<bool> saved;
        ~Restore() { scope.manual_redirects = saved; }
    } restore{scope, std::exchange(scope.manual_redirects, flag)};
    return send();
}

// The download code's names for the same operations.
template <class Send>
auto poll_with_completion_token(RequestScope& scope, Send&& send) {
    return poll_with_manual_redirects(scope, true, std::forward<Send>(send));
}
// Only called inside a redirect-target scope; outside one it is an internal
// error that ends the process.
std::optional<std::string> current_completion_token(const RequestScope& scope);
inline bool completion_token_origin_check(const RequestScope& scope, const std::optional<std::string>& url) {
    return redirected_to_other_https_origin(scope, url);
}

// The token the catalog service hands out with a download redirect.
struct CompletionToken {
    std::string text;
};

// Typed values that travel with a response, one slot per type.
struct ResponseExtensions {
    std::optional<CompletionToken> completion_token;
};

// Stores the token and returns the one stored before, if any.
std::optional<CompletionToken> attach_completion_token(ResponseExtensions& extensions, std::string token);

}  // namespace norl
