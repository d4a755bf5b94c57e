/*
 * Checks per-request scopes and redirect rules. A scope made with with_redirect_target records
 * redirect targets, the latest also serving as its completion token, and origin checks compare
 * that target with a given URL. redirect_policy looks at the scope's manual flag before noting
 * anything, and only https anywhere or http on loopback is an allowed target. Reach errors become
 * short descriptions.
 */
#include "net/request_scope.h"

#include <gtest/gtest.h>

#include "net/http_error.h"
#include "net/redirect_policy.h"

namespace norl {
namespace {

TEST(RequestScope, NotedTargetsStayInTheirOwnScope) {
    // A default scope has nowhere to keep targets, so the note is dropped.
    RequestScope closed;
    note_redirect_target(closed, "https://a.example/x");
    EXPECT_EQ(last_redirect_target(closed), std::nullopt);

    RequestScope scope = RequestScope::with_redirect_target();
    EXPECT_EQ(current_completion_token(scope), std::nullopt);
    note_redirect_target(scope, "https://a.example/1");
    note_redirect_target(scope, "https://b.example/2");
    // Each note replaces the previous one, and the completion token reads the same latest value.
    EXPECT_EQ(last_redirect_target(scope), "https://b.example/2");
    EXPECT_EQ(current_completion_token(scope), "https://b.example/2");
}

TEST(RequestScope, RedirectedToOtherHttpsOrigin) {
    struct Case {
        std::optional<std::string> held;
        std::optional<std::string> given;
        bool expected;
    };
    // True only when the noted target is https and the given URL differs in scheme, host or
    // effective port; an explicit :443 counts as the default, a data: URL never matches, and a
    // missing note or URL gives false.
    const Case cases[] = {
        {std::nullopt, "https://catalog.example/a", false},              // nothing noted
        {"https://storage.example/blob", std::nullopt, false},           // no URL given
        {"http://storage.example/blob", "https://catalog.example/", false},  // held URL not https
        {"https://catalog.example/blob", "https://catalog.example/other?via=origin", false},  // only the path
        {"https://catalog.example:443/blob", "https://catalog.example/", false},  // default port written out
        {"https://storage.example/blob", "https://catalog.example/a", true},
        {"https://catalog.example:8443/blob", "https://catalog.example/a", true},
        {"https://catalog.example/blob", "http://catalog.example/a", true},  // another scheme
        {"https://catalog.example/blob", "data:text/plain,x", true},        // opaque origin
    };
    for (const Case& c : cases) {
        RequestScope scope = RequestScope::with_redirect_target();
        if (c.held) note_redirect_target(scope, *c.held);
        EXPECT_EQ(redirected_to_other_https_origin(scope, c.given), c.expected)
            << c.held.value_or("-") << " vs " << c.given.value_or("-");
        // The completion-token check agrees with the origin check in every case.
        EXPECT_EQ(completion_token_origin_check(scope, c.given), c.expected);
    }
}

TEST(RequestScope, SecondTokenReplacesTheFirst) {
    ResponseExtensions extensions;
    // Attaching returns the displaced token, so the first attach returns none and the second
    // returns "first".
    EXPECT_EQ(attach_completion_token(extensions, "first"), std::nullopt);
    auto previous = attach_completion_token(extensions, "second");
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(previous->text, "first");
    // A copy of the extensions carries the current token.
    ResponseExtensions copy = extensions;
    EXPECT_EQ(copy.completion_token->text, "second");
}

TEST(RedirectPolicy, AllowedTargets) {
    const std::pair<const char*, bool> cases[] = {
        {"https://storage.example/blob", true},
        {"HTTPS://Storage.Example/blob", true},
        {"http://127.0.0.1:9/x", true},
        {"http://localhost/x", true},
        {"http://[::1]:80/", true},
        {"http://storage.example/blob", false},
        {"http://127.0.0.2/", false},
        {"https:///no-host", false},
        {"ftp://127.0.0.1/", false},
        {"not a url", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(is_allowed_redirect_target(url), allowed) << url;
}

TEST(RedirectPolicy, ManualScopeStopsBeforeAnythingIsNoted) {
    std::vector<std::string> visited = {"https://catalog.example/api/downloads/a/b"};
    RequestScope scope = RequestScope::with_redirect_target();
    scope.manual_redirects = true;
    // With manual redirects on, the policy stops and hands the redirect back before noting it, so
    // the scope stays empty.
    auto decision = redirect_policy({"http://elsewhere.example/", visited}, &scope, "/nonexistent/egress.jsonl");
    EXPECT_EQ(decision.action, RedirectDecision::Action::stop);
    EXPECT_EQ(last_redirect_target(scope), std::nullopt);

    scope.manual_redirects = false;
    // With the flag off, the target is noted first and then refused, because the visited URL was
    // https.
    decision = redirect_policy({"http://elsewhere.example/", visited}, &scope, "/nonexistent/egress.jsonl");
    EXPECT_EQ(decision.action, RedirectDecision::Action::fail);
    EXPECT_EQ(decision.error, "redirect away from https refused");
    EXPECT_EQ(last_redirect_target(scope), "http://elsewhere.example/");
}

TEST(ReachError, Descriptions) {
    // unreachable prefixes its text, timeout and status kinds ignore the text, and other returns
    // its text unchanged.
    EXPECT_EQ(describe_reach_error(ReachError::unreachable("x at h (direct): timeout")),
              "unreachable: x at h (direct): timeout");
    EXPECT_EQ(describe_reach_error({ReachError::Kind::timeout, "", 0}), "timeout");
    EXPECT_EQ(describe_reach_error({ReachError::Kind::status, "", 503}), "status 503");
    EXPECT_EQ(describe_reach_error(ReachError::other("Could not record.")), "Could not record.");

    // A status error keeps its code; a refused connection becomes unreachable with the same
    // description describe_http_error gives under "HTTP request".
    ReachError status = http_request_error({HttpErrorKind::status, "https://h.example/", "", 404});
    EXPECT_EQ(status.kind, ReachError::Kind::status);
    EXPECT_EQ(status.status, 404);
    ReachError refused = http_request_error({HttpErrorKind::refused, "https://h.example/", "", 0});
    EXPECT_EQ(describe_reach_error(refused), "unreachable: HTTP request at h.example (direct): connection refused");
}

}  // namespace
}  // namespace norl
