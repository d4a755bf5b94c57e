#pragma once
// What the shared client does with a redirect reply.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "net/request_scope.h"

namespace norl {

// An https URL with a host, or an http URL whose host is exactly 127.0.0.1,
// localhost or [::1].
bool is_allowed_redirect_target(std::string_view url);

struct RedirectAttempt {
    std::string_view target;                // where the reply points, resolved
    const std::vector<std::string>& visited;  // the original URL and the targets followed so far
};

struct RedirectDecision {
    enum class Action { follow, stop, fail };
    Action action = Action::follow;
    std::string error;  // the policy's text when it fails
};

inline constexpr int kMaxVisitedUrls = 9;  // at most nine redirects are followed

// Applies the policy to one redirect: hand it back inside a manual-redirect
// scope; note the target; refuse the tenth hop and a hop away from https;
// write the egress record of a hop to another host.
RedirectDecision redirect_policy(const RedirectAttempt& attempt, RequestScope* scope,
                                 const std::filesystem::path& egress_log);

}  // namespace norl
