/*
 * Builds one request for the decision core from the kept candidates, the learned picks and the
 * routing options, passes it to `decide`, and maps the answer back into the RouteResult. Each kept
 * candidate becomes an arm carrying its position, capabilities, prior and plan use. Each learned
 * pick for the label becomes an evidence entry. A declared task type replaces the one derived from
 * the question label. The answer must contain a "ranked" array, or the release check stops the
 * process.
 */
#include "norl_mcp/route/route_core_path.h"

#include <cmath>
#include <cstdint>

#include "core/release_check.h"
#include "model_gateway/automode/taxonomy.h"
#include "norl_mcp/route/route_words.h"

namespace norl {
namespace {

// What the question's label stands for when the agent declared no task type.
TaskType default_task_type(const QuestionClass& question) {
    // A "facts" question that needs the web uses the "facts:web" label, so it can map to its own
    // task type. Labels the vocabulary doesn't know fall back to quick_chat.
    std::string_view label = question.label;
    if (label == "facts" && question.needs_web) label = "facts:web";
    return task_type_from_label(TaskVocabulary::question_labels, label).value_or(TaskType::quick_chat);
}

// NaN and infinities are not valid JSON numbers, so they become null, as does an absent value.
Json finite_or_null(std::optional<double> value) {
    return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}

// A vision candidate lists both vision and web. A cloud candidate with web lists only web. A local
// candidate without vision gets an empty list even if its web flag is set.
Json arm_request(const RouteCandidate& candidate, std::size_t order, std::string_view label) {
    Json capabilities = Json::array();
    if (candidate.vision) {
        capabilities = {"vision", "web"};
    } else if (!candidate.local && candidate.web) {
        capabilities = {"web"};
    }
    // "ready" is fixed to true because only kept candidates reach here, and exclusion_reason has
    // already set aside those that aren't ready. The cost kind "included" is renamed
    // "subscription".
    return {
        {"id", candidate.name},
        {"label", route_display_name(candidate.name)},
        {"location", candidate.local ? "local" : "cloud"},
        {"cost", candidate.cost_kind == "included" ? "subscription" : candidate.cost_kind},
        {"ready", true},
        {"order", order},
        {"capabilities", std::move(capabilities)},
        {"prior", finite_or_null(candidate_prior(candidate, label))},
        {"usedPercent", finite_or_null(candidate.used_percent)},
    };
}

// Gives an empty array while learning is off or the label has no picks.
Json evidence_request(const RoutePrefs& prefs, std::string_view label, TaskType task_type) {
    Json evidence = Json::array();
    if (const auto* learned = learned_pick_entry(prefs, label)) {
        for (const LearnedPick& pick : *learned) {
            // Passes and fails come from picks and shown: 3 picks of 5 showings give passes 3,
            // fails 2. The subtraction is signed, so picks above shown gives a negative count
            // instead of wrapping.
            evidence.push_back({
                {"armId", pick.name},
                {"taskType", task_type_name(task_type)},
                {"tier", "yours"},
                {"rank", 2},
                {"label", "picks"},
                {"passes", pick.picks},
                {"fails", static_cast<std::int64_t>(pick.shown) - static_cast<std::int64_t>(pick.picks)},
            });
        }
    }
    return evidence;
}

Json core_request(std::string_view question_text, const std::vector<const RouteCandidate*>& kept,
                  const RoutePrefs& prefs, const Options& options, const QuestionClass& question) {
    TaskType task_type = default_task_type(question);
    std::vector<std::string> names;
    Json arms = Json::array();
    // The order value is names.size() before the push, so arms are numbered 0, 1, 2… in kept
    // order. names keeps the same order for usual_pick_for.
    for (const RouteCandidate* candidate : kept) {
        arms.push_back(arm_request(*candidate, names.size(), question.label));
        names.push_back(candidate->name);
    }
    // The usual pick is looked for only among the kept names.
    auto usual = usual_pick_for(question_text, prefs, question.label, names);
    Json facets = {{"private", question.is_private}, {"hasImage", question.has_image}, {"needsWeb", question.needs_web}};
    Json request = {
        {"taskType", task_type_name(task_type)},
        {"now", 0},
        {"caller", "mcp-local"},
        {"typeSource", "rules"},
        {"preference", "balanced"},
        {"privateOnlineConsent", false},
        {"canAskForSpend", true},
        {"learningOff", prefs.learning_off},
        {"facets", std::move(facets)},
        {"pinnedArmId", nullptr},
        {"usualArmId", usual ? Json(usual->name) : Json(nullptr)},
        {"arms", std::move(arms)},
        {"evidence", evidence_request(prefs, question.label, task_type)},
        {"mustBeLocal", options.must_be_local},
        {"maxCostUsd", finite_or_null(options.max_cost_usd)},
        {"hasCheck", options.has_check},
    };
    // A declared task type overrides the rule-derived one. research forces needsWeb on, and act
    // adds a needsTools facet that the rules never set.
    if (options.task_type) {
        request["taskType"] = task_type_name(*options.task_type);
        request["typeSource"] = "declared";
        if (*options.task_type == TaskType::research) request["facets"]["needsWeb"] = true;
        if (*options.task_type == TaskType::act) request["facets"]["needsTools"] = true;
    }
    return request;
}

// Returns empty for a non-object, a missing key or a non-string value, so a malformed ranked entry
// yields an empty name instead of throwing.
std::string text_or_empty(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto value = object.find(key);
    return value != object.end() && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

void route_through_core(std::string_view question, const std::vector<const RouteCandidate*>& kept,
                        const RoutePrefs& prefs, const Options& options, const Decide& decide, RouteResult& result) {
    Json answer = decide(core_request(question, kept, prefs, options, result.question_class));
    // A non-object answer is treated the same as one without a ranking.
    auto ranked = answer.is_object() ? answer.find("ranked") : answer.end();
    RELEASE_CHECK(ranked != answer.end() && ranked->is_array(), "the decision core answered without a ranking");
    // The pick is taken only from a string armId; otherwise it stays as it arrived.
    if (auto pick = answer.find("armId"); pick != answer.end() && pick->is_string()) result.pick = pick->get<std::string>();
    std::string because = text_or_empty(answer, "because");
    // Scores come from position alone: three ranked arms score 3, 2 and 1. Every entry shares the
    // answer's single "because" note.
    for (std::size_t i = 0; i < ranked->size(); ++i) {
        result.ranked.push_back({.name = text_or_empty((*ranked)[i], "armId"),
                                 .notes = {because},
                                 .score = static_cast<double>(ranked->size() - i)});
    }
    result.line = text_or_empty(answer, "line");
    // The core path yields only direct or none, never compare.
    result.mode = result.pick ? RouteMode::direct : RouteMode::none;
}

}  // namespace norl
