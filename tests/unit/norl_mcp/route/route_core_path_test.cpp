/*
 * Tests route_question with its decision-core switch on. In this mode it builds a JSON request
 * from the question, candidates, prefs and options, passes it to a core callback, and reads the
 * callback's JSON answer into a RouteResult. The fixture's route supplies a callback that records
 * every request in requests and returns a fixed answer, so request building and answer reading are
 * checked separately. The last two tests pass the real decide core instead, checking that the
 * request and the answer fit each other.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "model_gateway/automode/core/decision_core.h"
#include "norl_mcp/route/route_question.h"
#include "route_candidates.h"

namespace norl {
namespace {

// The core path is taken only while its switch is on; each test runs in its
// own process, so the variable set here stays within the test.
class RouteCorePath : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("QM_NORL_DECISION_CORE", "1", 1); }
    void TearDown() override { ::unsetenv("QM_NORL_DECISION_CORE"); }

    // Routes through a core that records the request and gives `answer`.
    RouteResult route(std::string_view question, const std::vector<RouteCandidate>& candidates,
                      const RoutePrefs& prefs = {}, const Options& options = {},
                      Json answer = {{"ranked", Json::array()}}) {
        // The two false flags are allow_online and force_private. The default answer carries an
        // empty ranked list because an answer without one stops the process.
        return route_question(question, candidates, prefs, false, false, options, [&](const Json& request) {
            requests.push_back(request);
            return answer;
        });
    }

    // Collects requests across every route call in a test; tests read back() or clear it between
    // calls.
    std::vector<Json> requests;
};

using testing::local_model;
using testing::signed_out;

// Online AIs here have used 40% of their plan.
RouteCandidate online(std::string name, std::string cost_kind = "included") {
    // Fixes plan use at 40%, which is why these arms show usedPercent 40.0 in the request.
    return testing::online(std::move(name), 40.0, std::move(cost_kind));
}

TEST_F(RouteCorePath, BuildsTheRequest) {
    // A metered candidate with vision and no known usage, to show how these turn into cost,
    // capabilities and a null usedPercent.
    RouteCandidate seeing = online("Gemini", "metered");
    seeing.web = false;
    seeing.vision = true;
    seeing.used_percent = std::nullopt;
    RoutePrefs prefs;
    // Learned picks under the code label become code-write evidence: 5 picks in 6 showings gives
    // passes 5, fails 1, and 1 in 3 gives passes 1, fails 2. Five of six is also enough to make
    // Claude the usualArmId.
    prefs.learned["code"] = {{"Claude", 5, 6}, {"Gemini", 1, 3}};
    route("write a python function that sorts a list",
          {local_model(3), online("Claude"), online("Grok", "free"), seeing, signed_out("ChatGPT", 40.0)},
          prefs, Options{.max_cost_usd = 0.5, .has_check = true});
    ASSERT_EQ(requests.size(), 1u);
    // In the expected request the signed-out candidate is absent from arms and the local candidate
    // comes first with order 0. The included cost kind appears as subscription, and Claude's prior
    // 0.66 equals family_prior for code.
    Json expected = Json::parse(R"({
        "taskType": "code-write", "now": 0, "caller": "mcp-local", "typeSource": "rules",
        "preference": "balanced", "privateOnlineConsent": false, "canAskForSpend": true, "learningOff": false,
        "facets": {"private": false, "hasImage": false, "needsWeb": false},
        "pinnedArmId": null, "usualArmId": "Claude",
        "arms": [
            {"id": "Local", "label": "your computer", "location": "local", "cost": "free", "ready": true,
             "order": 0, "capabilities": [], "prior": 0.57, "usedPercent": null},
            {"id": "Claude", "label": "Claude", "location": "cloud", "cost": "subscription", "ready": true,
             "order": 1, "capabilities": ["web"], "prior": 0.66, "usedPercent": 40.0},
            {"id": "Grok", "label": "Grok", "location": "cloud", "cost": "free", "ready": true,
             "order": 2, "capabilities": ["web"], "prior": 0.5, "usedPercent": 40.0},
            {"id": "Gemini", "label": "Gemini", "location": "cloud", "cost": "metered", "ready": true,
             "order": 3, "capabilities": ["vision", "web"], "prior": 0.55, "usedPercent": null}
        ],
        "evidence": [
            {"armId": "Claude", "taskType": "code-write", "tier": "yours", "rank": 2, "label": "picks",
             "passes": 5, "fails": 1},
            {"armId": "Gemini", "taskType": "code-write", "tier": "yours", "rank": 2, "label": "picks",
             "passes": 1, "fails": 2}
        ],
        "mustBeLocal": false, "maxCostUsd": 0.5, "hasCheck": true
    })");
    EXPECT_EQ(requests[0], expected) << requests[0].dump(1);
}

TEST_F(RouteCorePath, DeclaredTaskTypesAndDefaults) {
    struct Case {
        std::string_view question;
        std::optional<TaskType> declared;
        const char* task_type;
        const char* type_source;
        const char* facets;
    };
    // Without a declared type, the type comes from the question's wording with typeSource rules. A
    // declared type wins and is marked declared, and the facets follow it: research sets needsWeb
    // and act adds needsTools. The salary wording still marks a question private under a declared
    // type.
    const Case cases[] = {
        {"what is the weather in Paris", std::nullopt, "research", "rules",
         R"({"private":false,"hasImage":false,"needsWeb":true})"},
        {"what is a cat", std::nullopt, "quick-chat", "rules", R"({"private":false,"hasImage":false,"needsWeb":false})"},
        {"brainstorm ideas for a party", std::nullopt, "writing", "rules",
         R"({"private":false,"hasImage":false,"needsWeb":false})"},
        {"should i buy it", std::nullopt, "reasoning", "rules", R"({"private":false,"hasImage":false,"needsWeb":false})"},
        {"hi", std::nullopt, "quick-chat", "rules", R"({"private":false,"hasImage":false,"needsWeb":false})"},
        {"hi", TaskType::research, "research", "declared", R"({"private":false,"hasImage":false,"needsWeb":true})"},
        {"hi", TaskType::act, "act", "declared",
         R"({"private":false,"hasImage":false,"needsWeb":false,"needsTools":true})"},
        {"what is my salary", TaskType::tests, "tests", "declared",
         R"({"private":true,"hasImage":false,"needsWeb":false})"},
    };
    for (const Case& c : cases) {
        // The fixture keeps every request, so each case starts from an empty list.
        requests.clear();
        // No candidates plus mustBeLocal give an empty arms list, and an unset cost limit is sent
        // as null.
        route(c.question, {}, {}, Options{.task_type = c.declared, .must_be_local = true});
        ASSERT_EQ(requests.size(), 1u);
        const Json& request = requests[0];
        EXPECT_EQ(request["taskType"], c.task_type) << c.question;
        EXPECT_EQ(request["typeSource"], c.type_source) << c.question;
        EXPECT_EQ(request["facets"], Json::parse(c.facets)) << c.question;
        EXPECT_EQ(request["arms"], Json::array()) << c.question;
        EXPECT_EQ(request["mustBeLocal"], true);
        EXPECT_EQ(request["maxCostUsd"], nullptr);
    }
}

TEST_F(RouteCorePath, EvidenceKeepsTheDefaultTaskTypeAndLearningOffSendsNone) {
    RoutePrefs prefs;
    prefs.learned["everyday"] = {{"Claude", 3, 3}};
    // Picks learned under everyday are sent as quick-chat evidence even though the call declares
    // review, so evidence keeps its label's own task type.
    route("tell me something nice please", {online("Claude")}, prefs, Options{.task_type = TaskType::review});
    EXPECT_EQ(requests.back()["evidence"][0]["taskType"], "quick-chat");
    EXPECT_EQ(requests.back()["usualArmId"], "Claude");
    // Turning learning off empties evidence, clears the usual pick and is reported in learningOff.
    prefs.learning_off = true;
    route("tell me something nice please", {online("Claude")}, prefs);
    EXPECT_EQ(requests.back()["evidence"], Json::array());
    EXPECT_EQ(requests.back()["usualArmId"], nullptr);
    EXPECT_EQ(requests.back()["learningOff"], true);
}

TEST_F(RouteCorePath, ReadsTheAnswer) {
    // Ranked entries whose armId is not a string, or that are not objects at all, keep their place
    // with an empty name. Scores count down from the number of entries (4, 3, 2, 1), and the
    // because text becomes every entry's note.
    Json answer = {{"armId", "Claude"},
                   {"because", "it did well on code"},
                   {"line", "Norl will ask Claude."},
                   {"ranked", {{{"armId", "Claude"}}, {{"armId", 7}}, "odd", {{"armId", "Local"}}}}};
    RouteResult result = route("hi", {online("Claude"), signed_out("Gemini", 40.0), local_model(2)}, {}, {}, answer);
    EXPECT_EQ(result.pick, "Claude");
    EXPECT_EQ(result.mode, RouteMode::direct);
    EXPECT_EQ(result.line, "Norl will ask Claude.");
    // Skipped candidates come from the route's own exclusions, here the signed-out one, and not
    // from the core's answer.
    EXPECT_EQ(result.skipped, (std::vector<SkippedCandidate>{{"Gemini", "isn't signed in"}}));
    std::vector<RankedCandidate> expected = {{"Claude", {"it did well on code"}, 4.0},
                                             {"", {"it did well on code"}, 3.0},
                                             {"", {"it did well on code"}, 2.0},
                                             {"Local", {"it did well on code"}, 1.0}};
    EXPECT_EQ(result.ranked, expected);

    // A null armId gives no pick and mode none, and a line that is not a string reads as empty.
    result = route("hi", {}, {}, {}, {{"armId", nullptr}, {"line", 3}, {"ranked", Json::array()}});
    EXPECT_EQ(result.pick, std::nullopt);
    EXPECT_EQ(result.mode, RouteMode::none);
    EXPECT_EQ(result.line, "");
}

TEST_F(RouteCorePath, WithoutACoreTheBuiltInScoringDecides) {
    // Called without a core, route_question scores on its own even with the switch on.
    RouteResult result = route_question("hi", {online("Claude")}, {}, false, false, {});
    EXPECT_EQ(result.line, "Norl will ask Claude for everyday questions.");
}

TEST_F(RouteCorePath, AnAnswerWithoutRankingStopsTheProcess) {
    // An answer without a ranked list aborts the process; the empty pattern accepts any death
    // message.
    EXPECT_DEATH(route("hi", {}, {}, {}, {{"armId", "Claude"}}), "");
}


// With the real core: the request the route builds is one the core reads,
// and its answer reads back.
TEST_F(RouteCorePath, TheCoreHonoursTheUsualPickAndSkipsUnpricedKeys) {
    RoutePrefs prefs;
    prefs.learned["code"] = {{"Claude", 5, 6}};
    // The real core keeps Claude as the usual pick from 5 of 6 learned picks. It ranks only Claude
    // and the local model, leaving out the metered candidate.
    RouteResult result = route_question("write a python function that sorts a list",
                                        {local_model(3), online("Claude"), online("Gemini", "metered")}, prefs,
                                        false, false, Options{.max_cost_usd = 0.5}, decide);
    EXPECT_EQ(result.pick, "Claude");
    EXPECT_EQ(result.mode, RouteMode::direct);
    EXPECT_EQ(result.line, "Claude, because you picked it.");
    ASSERT_EQ(result.ranked.size(), 2u);
    EXPECT_EQ(result.ranked[0].name, "Claude");
    EXPECT_EQ(result.ranked[1].name, "Local");
    EXPECT_EQ(result.ranked[0].notes, std::vector<std::string>{"your usual pick"});
}

TEST_F(RouteCorePath, TheCoreWithNobodyLeftSaysSo) {
    // The salary wording makes the question private, and with only an online candidate and no
    // local one the core finds no one to take it.
    RouteResult result = route_question("what is my salary", {online("Claude")}, {}, false, false, {}, decide);
    EXPECT_EQ(result.pick, std::nullopt);
    EXPECT_EQ(result.mode, RouteMode::none);
    EXPECT_EQ(result.line, "Nothing is connected yet.");
}

}  // namespace
}  // namespace norl
