/*
 * Checks how `route_summary` turns a `RouteChoice` into the JSON a caller sees, and what
 * `ask_best_would` and `route_explain_reply` report for a choice and a client's asking setting.
 * `close_call` builds the shared choice, and each test changes only the fields it is about. Across
 * the tests, the summary shows the built-in ranking, or the link's ranking when `link_pick` is
 * set. Setting `QM_NORL_DECISION_CORE` instead reduces it to the line. `TearDown` clears that
 * variable so it never leaks into the next test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "fake_hub_link.h"
#include "norl_mcp/hub/route_explain.h"
#include "norl_mcp/hub/route_summary.h"

namespace norl {
namespace {

using testing::cloud_ai;

// Local (0.62) leads Claude (0.591) in compare mode, and the summary names Claude as
// `close_call_with`. Grok has a NaN score, ChatGPT is skipped with a reason, and `caller_ai` is
// the app that asked.
RouteChoice close_call() {
    RouteChoice choice;
    choice.chosen = cloud_ai("local", "Local model (Qwen)", "local");
    choice.chosen->runs = "this computer";
    choice.chosen->via = "Runs on this computer";
    choice.route.question_class.label = "code";
    // The NaN score must come out as JSON null, because JSON has no NaN.
    choice.route.ranked = {{"Local", {}, 0.62}, {"Claude", {}, 0.591}, {"Grok", {}, std::nan("")}};
    choice.route.skipped = {{"ChatGPT", "has used 90% of its plan"}};
    choice.route.line = "Close call between your computer and Claude. Norl can ask both and you pick.";
    choice.route.pick = "Local";
    choice.route.mode = RouteMode::compare;
    choice.message = "Norl will answer on your computer. It was a close call with Claude; call ask_compare to see both.";
    // The summary adds this caller as the last skipped entry, with the reason "is the app that
    // asked".
    choice.caller_ai = "My Gemini";
    return choice;
}

class RouteSummary : public ::testing::Test {
protected:
    // Runs after every test, so the decision-core switch set in one test never changes the next
    // one.
    void TearDown() override { ::unsetenv("QM_NORL_DECISION_CORE"); }
};

// With nothing chosen, pick and `close_call_with` are null, ranked and skipped are empty, and why
// is the message. `dump_compact` writes the keys in sorted order.
TEST_F(RouteSummary, NobodyChosen) {
    RouteChoice choice;
    choice.route.question_class.label = "everyday";
    choice.route.line = choice.message = "No one can take this right now.";
    choice.route.mode = RouteMode::none;
    EXPECT_EQ(dump_compact(route_summary(choice)),
              R"({"close_call_with":null,"kind":"everyday","mode":"none","pick":null,"private":false,"ranked":[],)"
              R"("skipped":[],"why":"No one can take this right now."})");
}

TEST_F(RouteSummary, BuiltInRoutingShowsTheRankingTheSkippedAndTheCloseCall) {
    EXPECT_EQ(route_summary(close_call()),
              Json::parse(R"J({"pick":{"id":"local","ai":"Local model (Qwen)","runs":"this computer",
                 "via":"Runs on this computer"},
                 "why":"Norl will answer on your computer. It was a close call with Claude; call ask_compare to see both.",
                 "mode":"compare","kind":"code","private":false,
                 "ranked":[{"ai":"Local","score":0.62},{"ai":"Claude","score":0.591},{"ai":"Grok","score":null}],
                 "skipped":[{"ai":"ChatGPT","why":"has used 90% of its plan"},{"ai":"My Gemini","why":"is the app that asked"}],
                 "close_call_with":"Claude"})J"));
    // Scores are written in their shortest form.
    EXPECT_NE(dump_compact(route_summary(close_call())).find(R"("score":0.591})"), std::string::npos);
}

// A link pick replaces the kind, the ranking and the skipped list with the link's own. It adds
// `model` to the pick and a `brain` key. `close_call_with` becomes null even though the route
// still holds a close call, and the caller is still appended to skipped.
TEST_F(RouteSummary, TheApplicationsPickShowsItsOwnRanking) {
    RouteChoice choice = close_call();
    choice.link_pick = LinkPick{.target_model = "m", .model_text = "Model X", .label = "writing",
                                .ranked = {{"Model X", 0.75}}, .skipped = {{"Model Y", "is busy"}}};
    choice.route.mode = RouteMode::direct;
    EXPECT_EQ(route_summary(choice),
              Json::parse(R"J({"pick":{"id":"local","ai":"Local model (Qwen)","runs":"this computer",
                 "via":"Runs on this computer","model":"Model X"},
                 "why":"Norl will answer on your computer. It was a close call with Claude; call ask_compare to see both.",
                 "mode":"direct","kind":"writing","private":false,"brain":"gateway auto mode",
                 "ranked":[{"ai":"Model X","score":0.75}],
                 "skipped":[{"ai":"Model Y","why":"is busy"},{"ai":"My Gemini","why":"is the app that asked"}],
                 "close_call_with":null})J"));
}

// With the switch on, the ranking and skips are emptied, `via` is dropped, and `line` repeats the
// message rather than the route's line. With a link pick that has no target model, only the pick's
// ai and the kind change; no model key is added.
TEST_F(RouteSummary, WithTheDecisionCoreOnlyTheLineIsShown) {
    ::setenv("QM_NORL_DECISION_CORE", "1", 1);
    RouteChoice choice = close_call();
    choice.message = "Norl will answer on your computer.";
    const Json expected = Json::parse(R"J({"pick":{"id":"local","ai":"Local model (Qwen)","runs":"this computer"},
        "why":"Norl will answer on your computer.","line":"Norl will answer on your computer.",
        "mode":"compare","kind":"code","private":false,"ranked":[],"skipped":[],"close_call_with":null})J");
    EXPECT_EQ(route_summary(choice), expected);
    choice.link_pick = LinkPick{.target_model = std::nullopt, .model_text = "Model X", .label = "writing"};
    Json picked = expected;
    picked["pick"]["ai"] = "Model X";
    picked["kind"] = "writing";
    EXPECT_EQ(route_summary(choice), picked);
}

// The table shows the order of the rules. An empty choice gives `nobody_can_answer` for any
// setting. Next, "never" gives `turned_off` even for a held choice. A private hold then needs a
// tap. Only the exact text "always" gives ready, so "Always", a missing setting or "ask" need the
// user's allow.
TEST_F(RouteSummary, RouteExplainSaysWhatAskBestWouldDo) {
    RouteChoice nobody;
    RouteChoice local = close_call();
    RouteChoice held = close_call();
    held.private_hold = true;
    struct Case {
        const RouteChoice* choice;
        std::optional<std::string> setting;
        const char* would;
    };
    const std::vector<Case> cases = {
        {&nobody, "never", "nobody_can_answer"}, {&nobody, "always", "nobody_can_answer"},
        {&local, "never", "turned_off"},         {&held, "never", "turned_off"},
        {&held, "always", "user_tap_needed"},    {&held, std::nullopt, "user_tap_needed"},
        {&local, "always", "ready"},             {&local, "Always", "user_allow_needed"},
        {&local, std::nullopt, "user_allow_needed"}, {&local, "ask", "user_allow_needed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ask_best_would(*c.choice, c.setting), c.would) << c.setting.value_or("(none)");
    // The reply wraps the same summary with the verdict for "always". The third argument shows up
    // as `connected_ais_available`.
    Json reply = route_explain_reply(local, "always", false);
    EXPECT_EQ(reply, (Json{{"status", "explained"},
                           {"route", route_summary(local)},
                           {"ask_best_would", "ready"},
                           {"connected_ais_available", false},
                           {"note", "Nothing was sent to any AI. The question was not stored."}}));
}

}  // namespace
}  // namespace norl
