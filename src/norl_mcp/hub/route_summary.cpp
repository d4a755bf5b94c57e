/*
 * Builds the `route` JSON object in one of three shapes, chosen in route_summary: the decision
 * core's short form when that switch is on, else the application's link pick, else the built-in
 * routing. All three share the keys pick, why, mode, kind, private, ranked, skipped and
 * close_call_with. The core form adds line, and the link-pick form adds brain and pick.model. In
 * the two detailed forms, the skipped list ends with the asking app when the choice names one.
 */
#include "norl_mcp/hub/route_summary.h"

#include <cmath>

#include "model_gateway/automode/switches.h"

namespace norl {
namespace {

constexpr const char* kAskingAppReason = "is the app that asked";

// JSON has no NaN or infinity, so such a score is written as null.
Json score_value(double score) { return std::isfinite(score) ? Json(score) : Json(nullptr); }

Json pick_object(const RouteChoice& choice, bool with_via) {
    // With no chosen AI the pick is null, and the later edits to it in each shape are skipped by
    // their is_object checks.
    if (!choice.chosen) return nullptr;
    const AiEntry& chosen = *choice.chosen;
    Json pick = {{"id", chosen.id}, {"ai", chosen.name}, {"runs", chosen.runs}};
    if (with_via) pick["via"] = chosen.via;
    return pick;
}

// Shape A: the decision core keeps its ranking to itself.
Json core_summary(const RouteChoice& choice) {
    Json pick = pick_object(choice, false);
    // In this shape the link pick's model text replaces the AI name, and via is left out.
    if (choice.link_pick && pick.is_object()) pick["ai"] = choice.link_pick->model_text;
    return {{"pick", std::move(pick)},
            {"why", choice.message},
            {"line", choice.message},
            {"mode", enum_name(choice.route.mode)},
            {"kind", choice.link_pick ? choice.link_pick->label : choice.route.question_class.label},
            {"private", choice.is_private},
            {"ranked", Json::array()},
            {"skipped", Json::array()},
            {"close_call_with", nullptr}};
}

void add_asking_app(const RouteChoice& choice, Json& skipped) {
    if (choice.caller_ai) skipped.push_back({{"ai", *choice.caller_ai}, {"why", kAskingAppReason}});
}

// Shape B: the built-in routing.
Json routed_summary(const RouteChoice& choice) {
    const RouteResult& route = choice.route;
    Json ranked = Json::array(), skipped = Json::array();
    for (const RankedCandidate& candidate : route.ranked)
        ranked.push_back({{"ai", candidate.name}, {"score", score_value(candidate.score)}});
    for (const SkippedCandidate& candidate : route.skipped)
        skipped.push_back({{"ai", candidate.name}, {"why", candidate.reason}});
    add_asking_app(choice, skipped);
    // Example: in compare mode with ranked [A, B, C], close_call_with is B, the runner-up. With
    // one ranked AI, or in any other mode, it is null.
    bool close_call = route.mode == RouteMode::compare && route.ranked.size() >= 2;
    return {{"pick", pick_object(choice, true)},
            {"why", choice.message},
            {"mode", enum_name(route.mode)},
            {"kind", route.question_class.label},
            {"private", choice.is_private},
            {"ranked", std::move(ranked)},
            {"skipped", std::move(skipped)},
            {"close_call_with", close_call ? Json(route.ranked[1].name) : Json(nullptr)}};
}

// Shape C: the application's pick.
Json picked_summary(const RouteChoice& choice, const LinkPick& link_pick) {
    Json pick = pick_object(choice, true);
    if (pick.is_object()) pick["model"] = link_pick.model_text;
    Json ranked = Json::array(), skipped = Json::array();
    for (const LinkPick::Ranked& candidate : link_pick.ranked)
        ranked.push_back({{"ai", candidate.name}, {"score", score_value(candidate.score)}});
    for (const LinkPick::Skipped& candidate : link_pick.skipped)
        skipped.push_back({{"ai", candidate.name}, {"why", candidate.reason}});
    add_asking_app(choice, skipped);
    return {{"pick", std::move(pick)},
            {"why", choice.message},
            {"mode", enum_name(choice.route.mode)},
            {"kind", link_pick.label},
            {"private", choice.is_private},
            {"brain", "gateway auto mode"},
            {"ranked", std::move(ranked)},
            {"skipped", std::move(skipped)},
            {"close_call_with", nullptr}};
}

}  // namespace

Json route_summary(const RouteChoice& choice) {
    // The decision-core switch wins over a link pick, so while it is on, a link pick only changes
    // pick.ai and kind.
    if (decision_core_enabled()) return core_summary(choice);
    if (choice.link_pick) return picked_summary(choice, *choice.link_pick);
    return routed_summary(choice);
}

}  // namespace norl
