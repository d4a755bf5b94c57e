/*
 * Tests the decision core. It takes one JSON request holding arms (each with an id, cost,
 * location, readiness and capabilities), task facets, preferences and past evidence. It answers
 * with a chosen arm, its tier and reason, fallbacks, a ranking and the arms it skipped. decide
 * runs eligibility checks in a fixed order, then picks by pin, try-out, trusted evidence or a
 * starting guess. aggregate_evidence and arm_facts summarise evidence for one arm, and
 * evidence_text, cost_text and display_name render the answer's sentences. Fixture pairs pin down
 * whole answers; the other tests probe single rules.
 */
#include "model_gateway/automode/core/decision_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/decimal_text.h"
#include "model_gateway/automode/core/evidence.h"
#include "model_gateway/automode/core/explanation_texts.h"
#include "model_gateway/automode/core/json_fields.h"

namespace norl {
namespace {

// A parse failure is recorded against its text, yet an empty Json comes back, so the test keeps
// running and fails at its own comparison.
Json parse(const std::string& text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(Json());
}

// Reads the whole file as text. A missing file yields an empty string, which parse then reports.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whole requests and their whole answers; compared as written text, so an
// integer where a float belongs (0 for 0.0) fails.
TEST(DecisionCore, FixtureRequestsGiveTheirAnswers) {
    // NORL_DECISION_FIXTURES is a folder path set by the build. Each "x.request.json" in it must
    // have an "x.answer.json" beside it.
    std::filesystem::path folder = std::filesystem::path(NORL_DECISION_FIXTURES);
    std::vector<std::filesystem::path> requests;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        std::string name = file.path().filename().string();
        if (name.ends_with(".request.json")) requests.push_back(file.path());
    }
    // Without this guard, an empty or misnamed folder would let the test pass having compared
    // nothing.
    ASSERT_FALSE(requests.empty());
    for (const auto& request_path : requests) {
        std::string name = request_path.filename().string();
        // Strips the ".request.json" suffix: "tryout.request.json" gives the stem "tryout".
        std::string stem = name.substr(0, name.size() - std::string(".request.json").size());
        Json request = parse(read_file(request_path));
        Json expected = parse(read_file(folder / (stem + ".answer.json")));
        // Both sides go through dump_compact, so key order and number formatting must match
        // exactly.
        EXPECT_EQ(dump_compact(decide(request)), dump_compact(expected)) << stem;
    }
}

TEST(DecisionCore, AnyRequestGivesAnAnswer) {
    // Null, an array, a string, and an object with wrongly typed fields each still get the answer
    // for an empty setup.
    for (const char* text : {"null", "[1,2]", "\"arms\"", R"({"arms":"x","facets":[1],"now":"5"})"}) {
        Json answer = decide(parse(text));
        EXPECT_EQ(answer["line"], "Nothing is connected yet.") << text;
        // The dumped "at" must read "0.0", a float, not the integer 0.
        EXPECT_EQ(dump_compact(answer["at"]), "0.0") << text;
        EXPECT_EQ(answer["facets"], Json::object()) << text;
        EXPECT_TRUE(answer["ranked"].is_array()) << text;
    }
}

// The skip text of one arm, or "eligible".
std::string skip_of(const std::string& request_keys, const std::string& arm) {
    // Wraps optional request keys and one arm into a request. With no keys the comma is left out,
    // so the JSON stays valid.
    Json request = parse("{" + request_keys + (request_keys.empty() ? "" : ",") + R"("arms":[)" + arm + "]}");
    Json answer = decide(request);
    // No skipped entry means the arm passed every check.
    if (answer["skipped"].empty()) return "eligible";
    // A skip must appear the same in "dropped" and "skipped", and with the only arm skipped the
    // line says nothing can take the task.
    EXPECT_EQ(answer["dropped"][0]["reason"], answer["skipped"][0]["reasonCode"]);
    EXPECT_EQ(answer["line"], "Nothing connected can take this right now.");
    return answer["skipped"][0]["reasonCode"].get<std::string>();
}

// More rules from the cases: a numeric id reads as the empty id in exclude. Only the "review" task
// type skips its author, and an arm without an id is never the author. Load at capacity, or a
// non-numeric capacity, is busy, while a null capacity lifts the limit. A false plannerFit or
// memoryFit skips local and unplaced arms but not cloud ones. A 12000 ms first token is too slow
// for quick chat by default but fits a 15000 budget.
TEST(DecisionCore, EligibilityChecksInOrderWithTheirTexts) {
    struct Case {
        std::string request;
        std::string arm;
        std::string expected;
    };
    // A ready arm with id "a". Cases about readiness or cost leave it out.
    const std::string ready = R"("id":"a","ready":true)";
    // "ready" must be the boolean true, and a non-empty notReadyReason becomes the skip text.
    // Cooling ends once now reaches coolingUntil. A subscription skips when usedPercent reaches
    // 100 minus the reserve (85 by default; with 12.5, 90 ≥ 87.5). With spendApproved, a metered
    // estimate must lie from 0 to maxCostUsd inclusive. Without canAskForSpend a metered arm is
    // skipped. Needs match capabilities as JSON values. Only a string exclude reason excludes,
    // even an empty one.
    const std::vector<Case> cases{
        {R"("mustBeLocal":true)", R"({"id":"a","location":"cloud"})", "must run on this computer"},
        {R"("mustBeLocal":true)", "{" + ready + R"(,"location":"local"})", "eligible"},
        {R"("maxCostUsd":0)", "{" + ready + R"(,"cost":"free"})", "eligible"},
        {R"("maxCostUsd":0)", "{" + ready + R"(,"cost":"subscription"})", "eligible"},
        {R"("maxCostUsd":0)", "{" + ready + R"(,"cost":"included"})", "eligible"},
        {R"("maxCostUsd":0,"spendApproved":true)", R"({"id":"a","cost":"metered"})",
         "cost exceeds the limit or is unknown"},
        {R"("maxCostUsd":0,"spendApproved":true)", "{" + ready + R"(,"cost":"metered","estCostUsd":0.01})",
         "cost exceeds the limit or is unknown"},
        {R"("maxCostUsd":0.01,"spendApproved":true)", "{" + ready + R"(,"cost":"metered","estCostUsd":-1})",
         "cost exceeds the limit or is unknown"},
        {R"("maxCostUsd":0.01,"spendApproved":true)", "{" + ready + R"(,"cost":"metered","estCostUsd":0.01})",
         "eligible"},
        {"", R"({"id":"a"})", "not ready"},
        {"", R"({"id":"a","ready":"true","notReadyReason":""})", "not ready"},
        {"", R"({"id":"a","notReadyReason":"no model downloaded"})", "no model downloaded"},
        {R"("now":10)", "{" + ready + R"(,"coolingUntil":11})", "cooling down"},
        {R"("now":10)", "{" + ready + R"(,"coolingUntil":10})", "eligible"},
        {"", "{" + ready + R"(,"cost":"subscription","usedPercent":85})",
         "keeping the last 15 percent of this plan for you"},
        {"", "{" + ready + R"(,"cost":"subscription","usedPercent":84.9})", "eligible"},
        {R"("reservePercent":12.5)", "{" + ready + R"(,"cost":"subscription","usedPercent":90})",
         "keeping the last 12.5 percent of this plan for you"},
        {R"("needs":["web","long_context"])", "{" + ready + R"(,"capabilities":["web"]})", "cannot do long context"},
        {R"("needs":[3])", "{" + ready + R"(,"capabilities":["3"]})", "cannot do "},
        {R"("needs":[3])", "{" + ready + R"(,"capabilities":[3]})", "eligible"},
        {R"("facets":{"needsWeb":true})", "{" + ready + "}", "cannot use the web"},
        {R"("facets":{"hasImage":true})", "{" + ready + R"(,"capabilities":["web"]})", "cannot read images"},
        {R"("facets":{"needsTools":true})", "{" + ready + "}", "cannot use tools"},
        {R"("facets":{"private":true})", "{" + ready + R"(,"location":"cloud"})", "private, stays on your computers"},
        {R"("facets":{"private":true},"privateOnlineConsent":true)", "{" + ready + R"(,"location":"cloud"})",
         "eligible"},
        {"", "{" + ready + R"(,"cost":"metered"})", "pay per use needs your yes"},
        {R"("canAskForSpend":true)", "{" + ready + R"(,"cost":"metered"})", "eligible"},
        {R"("exclude":{"a":""})", "{" + ready + "}", ""},
        {R"("exclude":{"a":"you turned it off"})", "{" + ready + "}", "you turned it off"},
        {R"("exclude":{"a":false})", "{" + ready + "}", "eligible"},
        {R"("exclude":{"":"no id"})", R"({"id":5,"ready":true})", "no id"},
        {R"("taskType":"review","authorArmId":"a")", "{" + ready + "}", "wrote the work being reviewed"},
        {R"("taskType":"writing","authorArmId":"a")", "{" + ready + "}", "eligible"},
        {R"("taskType":"review")", R"({"ready":true})", "eligible"},
        {"", "{" + ready + R"(,"capacity":2,"load":2})", "busy with another part"},
        {"", "{" + ready + R"(,"capacity":"two"})", "busy with another part"},
        {"", "{" + ready + R"(,"capacity":null,"load":9})", "eligible"},
        {"", "{" + ready + R"(,"location":"local","plannerFit":false})", "does not fit on this computer"},
        {"", "{" + ready + R"(,"memoryFit":false})", "does not fit on this computer"},
        {"", "{" + ready + R"(,"location":"cloud","memoryFit":false})", "eligible"},
        {R"("taskType":"quick-chat")", "{" + ready + R"(,"location":"local","firstTokenMs":12000})",
         "too slow here for a quick answer"},
        {R"("taskType":"quick-chat","quickWaitBudgetMs":15000)",
         "{" + ready + R"(,"location":"local","firstTokenMs":12000})", "eligible"},
        // The first failing check decides.
        {R"("mustBeLocal":true)", R"({"id":"a","location":"cloud","ready":false})", "must run on this computer"},
        {R"("facets":{"needsWeb":true,"hasImage":true})", "{" + ready + "}", "cannot use the web"},
    };
    // Arms without "ready" still fail on location or cost first, so those checks come before
    // readiness.
    for (const Case& c : cases) EXPECT_EQ(skip_of(c.request, c.arm), c.expected) << c.request << " " << c.arm;
}

TEST(DecisionCore, CheaperFirstTryNeedsACheckAndNoEffects) {
    // cheaperFirstTry is true only with hasCheck set and no hasEffects facet; a false hasEffects
    // without hasCheck still gives false.
    EXPECT_EQ(decide(parse(R"({"hasCheck":true})"))["cheaperFirstTry"], true);
    EXPECT_EQ(decide(parse(R"({"hasCheck":true,"facets":{"hasEffects":true}})"))["cheaperFirstTry"], false);
    EXPECT_EQ(decide(parse(R"({"facets":{"hasEffects":false}})"))["cheaperFirstTry"], false);
}

// Two trusted arms: A scores 0.80 at cost 10, B 0.75 at cost 0.001.
TEST(DecisionCore, TrustedPickTradesScoreForCostByPreference) {
    // Two arms with three passes each as the user's own evidence; only A's prior and the
    // preference change between calls.
    auto chosen = [](const std::string& preference, double prior_a) {
        Json request = parse(R"({"taskType":"writing","canAskForSpend":true,
          "evidence":[{"armId":"A","tier":"yours","passes":3,"fails":0,"taskType":"writing"},
                      {"armId":"B","tier":"yours","passes":3,"fails":0,"taskType":"writing"}],
          "arms":[{"id":"A","label":"A","cost":"metered","ready":true,"location":"cloud"},
                  {"id":"B","label":"B","cost":"free","ready":true,"location":"local","firstTokenMs":1000,"prior":0.5625}]})");
        request["arms"][0]["prior"] = prior_a;
        if (!preference.empty()) request["preference"] = preference;
        return decide(request)["armId"].get<std::string>();
    };
    // At prior 0.65, B trails A's score closely enough and costs far less, so balanced, no
    // preference and cheapest all take B; best takes the higher score.
    EXPECT_EQ(chosen("balanced", 0.65), "B");
    EXPECT_EQ(chosen("", 0.65), "B");
    EXPECT_EQ(chosen("cheapest", 0.65), "B");
    EXPECT_EQ(chosen("best", 0.65), "A");
    // A gap of exactly the slack still counts as near the best.
    EXPECT_EQ(chosen("balanced", 0.7025), "B");
    // Just past the slack, balanced switches to A. "Cheapest" with a capital is not read as
    // cheapest and gives A, while lower-case cheapest still gives B.
    EXPECT_EQ(chosen("balanced", 0.71), "A");
    EXPECT_EQ(chosen("Cheapest", 0.71), "A");
    EXPECT_EQ(chosen("cheapest", 0.71), "B");
}

TEST(DecisionCore, TryOutOnlyEveryTenthDecisionAndWhenAllowed) {
    Json request = parse(read_file(std::filesystem::path(NORL_DECISION_FIXTURES) / "tryout.request.json"));
    // The stored fixture request takes a try-out as it stands.
    EXPECT_EQ(decide(request)["tier"], "tryout");
    // Nine decisions since the last try-out are too few, so the trusted arm "key" wins with its
    // evidence sentence and "local" as fallback.
    request["sinceLastTryout"] = 9;
    Json answer = decide(request);
    EXPECT_EQ(answer["armId"], "key");
    EXPECT_EQ(answer["because"], "passed checks on 4 of 5 tasks like this here");
    EXPECT_EQ(answer["fallbacks"], parse(R"(["local"])"));
    // At ten, a boolean false still blocks the try-out, but the number 0 does not, so "local" is
    // tried. A hasEffects facet blocks it again.
    request["sinceLastTryout"] = 10;
    request["allowTryouts"] = false;
    EXPECT_EQ(decide(request)["armId"], "key");
    request["allowTryouts"] = 0;
    EXPECT_EQ(decide(request)["armId"], "local");
    request["facets"] = {{"hasEffects", true}};
    EXPECT_EQ(decide(request)["armId"], "key");
}

TEST(DecisionCore, PinsTakeTheFirstEligibleNamedArm) {
    Json request = parse(R"({"pinnedArmId":"b","ruleArmId":"a","usualArmId":"a",
        "arms":[{"id":"a","label":"A","ready":true},{"id":"b","label":"B","ready":true}]})");
    // All three keys name arms; the user's pin outranks the saved rule and the usual pick.
    Json answer = decide(request);
    EXPECT_EQ(answer["armId"], "b");
    EXPECT_EQ(answer["tier"], "person");
    EXPECT_EQ(answer["because"], "you picked it");
    EXPECT_EQ(answer["line"], "B, because you picked it.");
    // Once the pinned arm is no longer ready, the next named source decides, and the rule tier has
    // its own sentence.
    request["arms"][1]["ready"] = false;
    answer = decide(request);
    EXPECT_EQ(answer["tier"], "rule");
    EXPECT_EQ(answer["line"], "A for an action, because you saved that.");
    request.erase("ruleArmId");
    answer = decide(request);
    EXPECT_EQ(answer["because"], "your usual pick");
    // A null pin names nobody, also not an arm without an id.
    Json no_pin = parse(R"({"pinnedArmId":null,"arms":[{"label":"X","ready":true,"prior":0.7}]})");
    EXPECT_EQ(decide(no_pin)["tier"], "guess");
}

TEST(DecisionCore, EqualArmsOrderByCallerOrderThenId) {
    // Arms rank by the caller's "order", ascending, then by id: b and c share order 1 ahead of a
    // at 2.
    Json request = parse(R"({"arms":[{"id":"b","label":"B","ready":true,"order":1},
                                    {"id":"c","label":"C","ready":true,"order":1},
                                    {"id":"a","label":"A","ready":true,"order":2}]})");
    Json answer = decide(request);
    EXPECT_EQ(answer["armId"], "b");
    EXPECT_EQ(answer["fallbacks"], parse(R"(["c","a"])"));
    // With every order at 1, the ids decide: a, b, c.
    request["arms"][2]["order"] = 1;
    answer = decide(request);
    EXPECT_EQ(answer["armId"], "a");
    EXPECT_EQ(answer["fallbacks"], parse(R"(["b","c"])"));
}

TEST(DecisionCore, ScoreFromPriorStrengthAndOwnResults) {
    // The estimate of the lone arm, the first ranked entry.
    auto estimate = [](const std::string& arm) {
        return decide(parse(R"({"arms":[)" + arm + "]}"))["ranked"][0]["estimate"].get<double>();
    };
    // A bare ready arm starts at 0.6 and strength 5 raises it to 0.9. A prior outside 0..1 is
    // clamped to the nearer end.
    EXPECT_DOUBLE_EQ(estimate(R"({"id":"a","ready":true})"), 0.6);
    EXPECT_DOUBLE_EQ(estimate(R"({"id":"a","ready":true,"strength":5})"), 0.9);
    EXPECT_DOUBLE_EQ(estimate(R"({"id":"a","ready":true,"prior":1.5})"), 1.0);
    EXPECT_DOUBLE_EQ(estimate(R"({"id":"a","ready":true,"prior":-1})"), 0.0);
}

// One arm "m" of a request; `evidence` is the request's evidence array.
EvidenceSum own_sum(const std::string& request_keys, const std::string& evidence, const std::string& arm = "{}") {
    // Every request uses taskType "writing", so writing entries match at the exact-task level. The
    // id "m" is set after parsing, so callers can pass other arm keys such as epoch.
    Json request = parse(R"({"taskType":"writing",)" + request_keys + (request_keys.empty() ? "" : ",") +
                         R"("evidence":)" + evidence + "}");
    Json arm_object = parse(arm);
    arm_object["id"] = "m";
    return aggregate_evidence(arm_object, request, "yours");
}

TEST(DecisionCoreEvidence, LevelsScopesRanksAndWeights) {
    // Exact task-and-size results need three fresh ones; size-less results of
    // other levels do not match a sized entry.
    EvidenceSum sum = own_sum(R"("facets":{"size":"m"})",
                              R"([{"armId":"m","tier":"yours","passes":1,"fails":0,"taskType":"writing","size":"m"},
                                  {"armId":"m","tier":"yours","passes":1,"fails":0,"taskType":"writing","size":"m"}])");
    // Two exact task-and-size entries of one pass each are only two fresh results, so nothing is
    // weighted. One entry with 2 passes and 1 fail makes three and counts.
    EXPECT_EQ(sum.weighted_total(), 0);
    sum = own_sum(R"("facets":{"size":"m"})",
                  R"([{"armId":"m","tier":"yours","passes":2,"fails":1,"taskType":"writing","size":"m"}])");
    EXPECT_EQ(sum.raw_total(), 3);
    EXPECT_EQ(sum.fresh_seen, 3);

    sum = own_sum("", R"([{"armId":"m","tier":"yours","passes":1,"fails":0,"taskType":"writing"}])");
    EXPECT_EQ(sum.raw_passes, 1);
    // An entry without a rank counts as rank 1.
    EXPECT_EQ(sum.rank, 1u);

    // Of ranks 1 and 2 only rank 1 counts; the default label follows rank.
    sum = own_sum("", R"([{"armId":"m","tier":"yours","passes":5,"fails":0,"taskType":"writing","rank":2},
                          {"armId":"m","tier":"yours","passes":1,"fails":1,"taskType":"writing","rank":1.9}])");
    // A rank of 1.9 counts as rank 1, so its one pass is kept and the rank-2 entry's five are not.
    EXPECT_EQ(sum.raw_passes, 1);
    EXPECT_EQ(sum.label, "checks");
    // With only a rank-2 entry present, rank 2 is used and the label becomes picks.
    sum = own_sum("", R"([{"armId":"m","tier":"yours","passes":5,"fails":0,"taskType":"writing","rank":2}])");
    EXPECT_EQ(sum.label, "picks");
    EXPECT_EQ(sum.rank, 2u);

    // Another epoch halves the weight once; it is not fresh.
    sum = own_sum("", R"([{"armId":"m","tier":"yours","passes":1,"fails":0,"taskType":"writing","epoch":2,"age":1}])",
                  R"({"epoch":1})");
    // The other epoch halves the single pass to 0.5, and an age of 1 lowers it further to 0.475.
    EXPECT_DOUBLE_EQ(sum.weighted_passes, 0.475);
    EXPECT_EQ(sum.fresh_seen, 0);
    sum = own_sum("", R"([{"armId":"m","tier":"yours","passes":1,"fails":0,"taskType":"writing","epoch":2,
                           "migrated":true}])");
    // An entry marked migrated at epoch 2, against an arm with no epoch, weighs 0.5.
    EXPECT_DOUBLE_EQ(sum.weighted_passes, 0.5);
    sum = own_sum("", R"([{"armId":"m","tier":"yours","passes":1,"fails":0,"taskType":"writing","epoch":1,"age":-3}])",
                  R"({"epoch":1})");
    // A negative age in the arm's own epoch leaves the full weight of 1, and the entry stays
    // fresh.
    EXPECT_DOUBLE_EQ(sum.weighted_passes, 1);
    EXPECT_EQ(sum.fresh_seen, 1);

    // The project's results come first; without a project key only global.
    const std::string scoped = R"([{"armId":"m","tier":"yours","passes":1,"fails":0,"taskType":"writing","scope":"p"},
                                   {"armId":"m","tier":"yours","passes":0,"fails":2,"taskType":"writing"}])";
    // With projectKey p the scoped pass is used. Without it the scoped entry is passed over, and
    // only the global entry's two fails count.
    EXPECT_EQ(own_sum(R"("projectKey":"p")", scoped).raw_passes, 1);
    EXPECT_EQ(own_sum("", scoped).raw_fails, 2);
    EXPECT_EQ(own_sum("", scoped).raw_passes, 0);

    // Same family, other task: level 2.
    sum = own_sum("", R"([{"armId":"m","tier":"yours","passes":1,"fails":0,"taskType":"summary","label":"picks",
                           "lastDay":"2026-01-02"},
                          {"armId":"m","tier":"yours","passes":1,"fails":0,"taskType":"extraction","lastDay":"2026-1-10"}])");
    // Both entries count. The label stays checks though one entry says picks, and the last day
    // comes from the well-formed entry, not the one without zero padding.
    EXPECT_EQ(sum.raw_passes, 2);
    EXPECT_EQ(sum.label, "checks");
    EXPECT_EQ(sum.last_day, "2026-01-02");

    // Negative or missing counts never match; learning off or unsure ignores all.
    EXPECT_EQ(own_sum("", R"([{"armId":"m","tier":"yours","passes":-1,"fails":3,"taskType":"writing"}])").raw_fails, 0);
    EXPECT_EQ(own_sum("", R"([{"armId":"m","tier":"yours","passes":1,"taskType":"writing"}])").raw_passes, 0);
    const std::string one = R"([{"armId":"m","tier":"yours","passes":1,"fails":0,"taskType":"writing"}])";
    // learningOff or the unsure facet empties the sum.
    EXPECT_EQ(own_sum(R"("learningOff":true)", one).raw_passes, 0);
    EXPECT_EQ(own_sum(R"("facets":{"unsure":true})", one).raw_passes, 0);
}

TEST(DecisionCoreEvidence, ReportedResultsNeedMatchingComputers) {
    const std::string digest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    Json request = parse(R"({"taskType":"writing","hardwareClass":"hw","sha256":")" + digest + R"("})");
    Json arm = parse(R"({"id":"m"})");
    // Starts from an entry that matches and counts 20 installs, merges one change, and returns how
    // many installs count.
    auto installs_counted = [&](const std::string& changes) {
        Json entry = parse(R"({"armId":"m","tier":"reported","passes":10,"fails":2,"installs":20,
                               "taskType":"writing","hardwareClass":"hw","sha256":")" + digest + R"("})");
        entry.merge_patch(parse(changes));
        request["evidence"] = Json::array({entry});
        return aggregate_evidence(arm, request, "reported").installs;
    };
    EXPECT_EQ(installs_counted("{}"), 20);
    // 19 installs, a fractional pass count, passes plus fails above installs (19 + 2 > 20), a
    // different digest, another hardware class, or a runtimeVersion the request lacks each drop
    // the entry.
    EXPECT_EQ(installs_counted(R"({"installs":19})"), 0);
    EXPECT_EQ(installs_counted(R"({"passes":10.5})"), 0);
    EXPECT_EQ(installs_counted(R"({"passes":19})"), 0);
    EXPECT_EQ(installs_counted(R"({"sha256":")" + std::string(digest.size(), 'A') + R"("})"), 0);
    EXPECT_EQ(installs_counted(R"({"hardwareClass":"other"})"), 0);
    EXPECT_EQ(installs_counted(R"({"runtimeVersion":"b2"})"), 0);
    // Even when request and entry agree, an upper-case digest never matches.
    request["sha256"] = std::string(64, 'A');
    EXPECT_EQ(installs_counted(R"({"sha256":")" + std::string(64, 'A') + R"("})"), 0);
}

TEST(DecisionCoreEvidence, FactsWithLearningOffAndPlanShare) {
    Json request = parse(R"({"learningOff":true,"taskType":"writing",
        "evidence":[{"armId":"m","tier":"yours","passes":3,"fails":0,"taskType":"writing","lastTryout":{"day":"x"}}]})");
    // With learning off, the facts come back empty: tier guess, zero seen and wins, null try-out
    // and plan share. This holds though the evidence has three passes and a try-out record.
    Json facts = arm_facts(parse(R"({"id":"m","planShareFacts":{"sample":2,"window":"7d","share":1.2}})"), request);
    EXPECT_EQ(dump_compact(facts),
              R"({"attestation":null,"costText":"Cost estimate not reported.","label":"checks","lastDay":null,)"
              R"("lastTryout":null,"planShare":null,"reportedInstalls":null,"seen":0.0,"tier":"guess","wins":0.0})");
    // A fractional sample gives no plan share.
    EXPECT_TRUE(arm_facts(parse(R"({"planShareFacts":{"sample":2.5,"window":"7d","share":0.5}})"), request)["planShare"]
                    .is_null());
    // Of try-out records with equal days the later one wins.
    request.erase("learningOff");
    request["evidence"] = parse(R"([{"armId":"m","taskType":"writing","lastTryout":{"day":"2026-01-02","n":1}},
                                    {"armId":"m","taskType":"writing","lastTryout":{"day":"2026-01-02","n":2}},
                                    {"armId":"m","taskType":"writing","lastTryout":{"day":"2026-01-01","n":3}},
                                    {"armId":"m","taskType":"tests","lastTryout":{"day":"2027-01-01","n":4}}])");
    // Two writing records share the latest day, and the later one, n 2, wins. The earlier day
    // loses, and the record for another task type is not used though its day is later.
    EXPECT_EQ(arm_facts(parse(R"({"id":"m"})"), request)["lastTryout"]["n"], 2);
}

TEST(DecisionCoreTexts, EvidenceAndCostSentences) {
    struct Case {
        std::string facts;
        std::string arm;
        std::string expected;
    };
    // Reported tier counts computers, and a checked tier uses a non-empty attestation or else a
    // default sentence. The yours tier adds "here" for local arms, and picks and thumbs change the
    // verb. Numbers print shortest: 15.0 as 15, 2.5 as 2.5.
    const std::vector<Case> evidence_cases{
        {R"({"tier":"reported","wins":18,"reportedInstalls":20.0})", "{}", "reported working on 18 of 20 computers like yours"},
        {R"({"tier":"checked","wins":2,"seen":3,"attestation":"it is fine"})", "{}", "it is fine"},
        {R"({"tier":"checked","wins":2,"seen":3,"attestation":""})", "{}", "it passed Quillmere's checks on 2 of 3 tasks"},
        {R"({"tier":"yours","label":"checks","wins":3,"seen":4})", R"({"location":"local"})",
         "it passed checks on 3 of your last 4 here"},
        {R"({"tier":"yours","label":"checks","wins":3,"seen":4})", R"({"location":"cloud"})",
         "it passed checks on 3 of your last 4"},
        {R"({"tier":"yours","label":"picks","wins":2.5,"seen":4})", "{}", "you picked it 2.5 of 4 times"},
        {R"({"tier":"yours","label":"thumbs","wins":1,"seen":15.0})", "{}", "you accepted it 1 of 15 times"},
        {R"({"tier":"guess"})", "{}", "a starting guess. Norl has not seen it do this for you yet"},
    };
    for (const Case& c : evidence_cases) EXPECT_EQ(evidence_text(parse(c.facts), parse(c.arm)), c.expected) << c.facts;

    // A non-empty plan name is inserted, and free local arms add "private". Estimates, metered or
    // included, print to cents: 0.034 as $0.03, 2 as $2.00. Metered without an estimate says none
    // was reported.
    const std::vector<std::pair<std::string, std::string>> cost_cases{
        {R"({"cost":"subscription","planName":"Pro"})", "Included in your Pro plan."},
        {R"({"cost":"subscription","planName":""})", "Included in your plan."},
        {R"({"cost":"free","location":"local"})", "Free and private."},
        {R"({"cost":"free","location":"cloud"})", "Free."},
        {R"({"cost":"metered","estCostUsd":0.034})", "About $0.03, an estimate."},
        {R"({"cost":"included","estCostUsd":2})", "About $2.00, an estimate."},
        {R"({"cost":"metered"})", "Cost estimate not reported."},
    };
    for (const auto& [arm, expected] : cost_cases) EXPECT_EQ(cost_text(parse(arm)), expected) << arm;

    // A local label gains " on this computer" unless it already says so; cloud labels stay as
    // given.
    EXPECT_EQ(display_name(parse(R"({"label":"Qwen on this computer","location":"local"})")), "Qwen on this computer");
    EXPECT_EQ(display_name(parse(R"({"label":"Qwen","location":"local"})")), "Qwen on this computer");
    EXPECT_EQ(display_name(parse(R"({"label":"Cloud","location":"cloud"})")), "Cloud");
    // build-app maps to code and "review" to check; act and the empty type both fall to world.
    EXPECT_EQ(task_family("build-app"), "code");
    EXPECT_EQ(task_family("review"), "check");
    EXPECT_EQ(task_family("act"), "world");
    EXPECT_EQ(task_family(""), "world");
}

TEST(DecisionCoreNumbers, ShortestDecimalsAndTotalOrder) {
    // Whole values print without ".0", and 0.1 prints as 0.1.
    EXPECT_EQ(shortest_decimal(15.0), "15");
    EXPECT_EQ(shortest_decimal(12.5), "12.5");
    EXPECT_EQ(shortest_decimal(0.1), "0.1");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // compare_floats is a total order. Negative zero comes before positive zero, NaN sits above
    // infinity, negative NaN below negative infinity, and NaN equals itself.
    EXPECT_LT(compare_floats(-0.0, 0.0), 0);
    EXPECT_EQ(compare_floats(0.0, 0.0), 0);
    EXPECT_GT(compare_floats(nan, inf), 0);
    EXPECT_LT(compare_floats(-nan, -inf), 0);
    EXPECT_LT(compare_floats(-2.0, -1.0), 0);
    EXPECT_EQ(compare_floats(nan, nan), 0);
    // A number that is not finite reads as absent.
    Json arm = Json::object();
    // json_number treats a non-finite number as absent.
    arm["prior"] = nan;
    EXPECT_FALSE(json_number(arm, "prior").has_value());
}

}  // namespace
}  // namespace norl
