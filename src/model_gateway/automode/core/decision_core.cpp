/*
 * decide splits the request's arms into skipped ones, each with a reason from skip_reason, and
 * scored ones. It then builds an answer with every key preset and, when any arm was scored, fills
 * in the choice, its reason, an explanation line and the ranked, fallback and trusted lists.
 * answer_skeleton sets the defaults that an answer without a choice keeps, so the answer has the
 * same keys either way; write_choice overwrites them. A request that is not an object is treated
 * as an empty object.
 */
#include "model_gateway/automode/core/decision_core.h"

#include <string>
#include <vector>

#include "model_gateway/automode/core/arm_choice.h"
#include "model_gateway/automode/core/arm_scores.h"
#include "model_gateway/automode/core/eligibility.h"
#include "model_gateway/automode/core/explanation_texts.h"
#include "model_gateway/automode/core/json_fields.h"

namespace norl {
namespace {

struct Skipped {
    Json arm_id;
    std::string reason;
};

Json answer_skeleton(const Json& request, const std::vector<Skipped>& skipped, bool cheaper_first_try) {
    Json answer = Json::object();
    answer["schemaVersion"] = 3;
    answer["policyVersion"] = "norl-decision-v2";
    answer["decisionId"] = json_text_field(request, "decisionId");
    answer["at"] = json_number_field(request, "now", 0);
    // When json_nonempty_text finds no caller, the answer says "team"; the same rule gives
    // typeSource "declared".
    answer["caller"] = json_nonempty_text(request, "caller").value_or("team");
    answer["taskType"] = json_text_or_null(request, "taskType");
    const Json& facets = json_member(request, "facets");
    // Facets that are not an object become an empty object.
    answer["facets"] = facets.is_object() ? facets : Json::object();
    answer["typeSource"] = json_nonempty_text(request, "typeSource").value_or("declared");
    answer["dropped"] = Json::array();
    answer["skipped"] = Json::array();
    for (const Skipped& skip : skipped) {
        // Each skipped arm appears in both lists with the same text, under "reason" in dropped and
        // under "reasonCode" in skipped.
        answer["dropped"].push_back({{"armId", skip.arm_id}, {"reason", skip.reason}});
        answer["skipped"].push_back({{"armId", skip.arm_id}, {"reasonCode", skip.reason}});
    }
    answer["cheaperFirstTry"] = cheaper_first_try;
    answer["chosen"] = nullptr;
    answer["armId"] = nullptr;
    answer["tier"] = "guess";
    answer["reason"] = {{"tier", "guess"}};
    answer["because"] = "";
    answer["line"] = "";
    answer["counts"] = nullptr;
    answer["confidence"] = nullptr;
    answer["ranked"] = Json::array();
    answer["fallbacks"] = Json::array();
    answer["fallback"] = Json::array();
    answer["trusted"] = Json::array();
    return answer;
}

std::string cost_kind(const Json& arm) {
    // Subscription arms are reported as "included"; any other cost text passes through unchanged.
    if (json_text_is(arm, "cost", "subscription")) return "included";
    return json_text_field(arm, "cost");
}

Json ranked_entry(const ScoredArm& scored, const Json& request, bool chosen) {
    Json entry = {
        {"armId", arm_id_text(scored.arm)},
        {"accountId", account_id_text(scored.arm)},
        {"estimate", scored.score},
        {"trusted", scored.trusted},
        {"costKind", cost_kind(scored.arm)},
        {"facts", arm_facts(scored.arm, request)},
        {"propensity", chosen ? 1 : 0},
    };
    const Json& price = json_member(scored.arm, "estCostUsd");
    // estCostUsd is copied only when it is present and not null, so entries for unpriced arms lack
    // the key.
    if (!price.is_null()) entry["estCostUsd"] = price;
    return entry;
}

std::string explanation_line(const ArmChoice& choice, const std::vector<ScoredArm>& scored,
                             const std::vector<std::size_t>& fallbacks, const Json& request,
                             const std::string& evidence, const std::string& cost) {
    const Json& arm = scored[choice.chosen].arm;
    std::string label = json_text_field(arm, "label");
    // Rule and person choices get fixed sentences, and try-outs name the arm that takes over. All
    // other tiers combine the evidence and cost texts.
    if (choice.tier == "rule") {
        bool in_project = json_nonempty_text(request, "projectKey").has_value();
        return label + " for " + task_phrase(request) + (in_project ? " in this project" : "") +
               ", because you saved that.";
    }
    if (choice.tier == "person") return label + ", because you picked it.";
    if (choice.tier == "tryout") {
        // For a try-out, order_fallbacks put the trusted backup first, so the list holds at least
        // that entry.
        std::string backup = json_text_field(scored[fallbacks.front()].arm, "label");
        return "Trying " + display_name(arm) + ": it is free and Norl can check the result. " + backup +
               " takes over if the check fails.";
    }
    return display_name(arm) + " for " + task_phrase(request) + ": " + evidence + ". " + cost;
}

void write_choice(Json& answer, const std::vector<ScoredArm>& scored, const Json& request, bool cheaper_first_try) {
    // The fallbacks depend on the choice, including its tryout_backup, so the choice is made
    // first.
    ArmChoice choice = choose_arm(scored, request, cheaper_first_try);
    std::vector<std::size_t> fallbacks = order_fallbacks(scored, choice);
    const ScoredArm& chosen = scored[choice.chosen];
    std::string evidence = evidence_text(arm_facts(chosen.arm, request), chosen.arm);
    std::string cost = cost_text(chosen.arm);

    answer["chosen"] = {{"armId", arm_id_text(chosen.arm)}, {"accountId", account_id_text(chosen.arm)}};
    answer["armId"] = json_member(chosen.arm, "id");
    answer["tier"] = choice.tier;
    answer["reason"] = {{"tier", choice.tier}, {"task", task_phrase(request)}, {"evidenceText", evidence},
                        {"costText", cost}};
    // Counts appear only when the own evidence ranks below 3 and has at least one raw result;
    // otherwise "counts" stays null and the reason has no wins.
    if (chosen.own.rank < 3 && chosen.own.raw_total() > 0) {
        answer["reason"]["wins"] = chosen.own.raw_passes;
        answer["reason"]["seen"] = chosen.own.raw_total();
        answer["reason"]["label"] = chosen.own.label;
        answer["counts"] = {{"pass", chosen.own.raw_passes}, {"fail", chosen.own.raw_fails}};
    }
    answer["because"] = choice.because;
    answer["line"] = explanation_line(choice, scored, fallbacks, request, evidence, cost);

    // ranked starts with the chosen arm and then follows every fallback in order, in step with the
    // fallbacks and fallback lists.
    answer["ranked"].push_back(ranked_entry(chosen, request, true));
    for (std::size_t i : fallbacks) {
        answer["fallbacks"].push_back(json_member(scored[i].arm, "id"));
        answer["fallback"].push_back(arm_id_text(scored[i].arm));
        answer["ranked"].push_back(ranked_entry(scored[i], request, false));
    }
    for (const ScoredArm& arm : scored) {
        // trusted lists every trusted scored arm in input order, the chosen one included.
        if (arm.trusted) answer["trusted"].push_back(json_member(arm.arm, "id"));
    }
}

}  // namespace

Json decide(const Json& given) {
    static const Json kNoKeys = Json::object();
    const Json& request = given.is_object() ? given : kNoKeys;

    std::vector<Skipped> skipped;
    std::vector<ScoredArm> scored;
    for (const Json& arm : json_array_field(request, "arms")) {
        if (auto reason = skip_reason(arm, request)) {
            skipped.push_back({json_member(arm, "id"), *reason});
        } else {
            scored.push_back(score_arm(arm, request));
        }
    }
    // A cheaper first try requires hasCheck and no hasEffects facet; both must hold for a try-out
    // to be possible.
    bool cheaper_first_try = json_flag(request, "hasCheck") && !json_flag(json_member(request, "facets"), "hasEffects");
    Json answer = answer_skeleton(request, skipped, cheaper_first_try);
    if (scored.empty()) {
        // An empty arms list and a list whose arms were all skipped get different texts.
        std::string text = json_array_field(request, "arms").empty() ? "Nothing is connected yet."
                                                                      : "Nothing connected can take this right now.";
        answer["because"] = text;
        answer["line"] = text;
        return answer;
    }
    write_choice(answer, scored, request, cheaper_first_try);
    return answer;
}

}  // namespace norl
