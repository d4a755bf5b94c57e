/*
 * Turns one arm's JSON and the request into a ScoredArm: a success estimate that blends a base
 * rate with the arm's own results, a cost on one scale for subscription, free and priced arms, and
 * a trusted flag. The comparators return negative, zero or positive values, and each one ends in
 * tie_break_order, so arms with different id text never compare equal.
 */
#include "model_gateway/automode/core/arm_scores.h"

#include <algorithm>
#include <limits>

#include "model_gateway/automode/core/json_fields.h"

namespace norl {
namespace {

double plan_cost(const Json& arm, const Json& request) {
    double now = json_number_field(request, "now", 0);
    double reset_at = json_number_field(arm, "resetAt", 0);
    // A plan that resets soon is cheaper to use.
    double resets_soon = now < reset_at ? 1 + 1 / (1 + reset_at - now) : 1;
    // Example: usedPercent 50 and typicalPlanShare 0.3 give 1.5 × 0.3 = 0.45 before the reset
    // divisor. Negative usage counts as 0.
    return (std::max(json_number_field(arm, "usedPercent", 0), 0.0) / 100 + 1) *
           json_number_field(arm, "typicalPlanShare", 1) / resets_soon;
}

// Expected seconds of waiting, scaled down below any priced answer.
double local_cost(const Json& arm) {
    double tokens_per_second = json_number_field(arm, "tokPerSec", 0);
    // Example: 600 ms to the first token and 300 expected tokens at 50 per second give (0.6 + 6) /
    // 1000 = 0.0066. A zero or missing speed counts only the wait for the first token.
    double generating = tokens_per_second > 0 ? json_number_field(arm, "expectedTokens", 300) / tokens_per_second : 0;
    return (json_number_field(arm, "firstTokenMs", 0) / 1000 + generating) / 1000;
}

double cost_measure(const Json& arm, const Json& request) {
    if (json_text_is(arm, "cost", "subscription")) return plan_cost(arm, request);
    if (json_text_is(arm, "cost", "free")) return local_cost(arm);
    // The +10 offset puts a priced arm above any plan cost or local cost below 10.
    return json_number_field(arm, "estCostUsd", 0) + 10;
}

int tier_rank(const std::string& tier) {
    if (tier == "yours") return 0;
    if (tier == "checked") return 1;
    if (tier == "reported") return 2;
    // Any other tier, "guess" included, ranks last at 3.
    return 3;
}

int compare_texts(const std::string& a, const std::string& b) {
    int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

ScoredArm score_arm(const Json& arm, const Json& request) {
    ArmEvidence evidence = assess_evidence(arm, request);
    // Without a prior, strength sets one: the default strength of 2 gives 0.6, and strength 7
    // gives 1.1, which the clamp below cuts to 1.
    double prior = json_number(arm, "prior").value_or(0.1 * json_number_field(arm, "strength", 2) + 0.4);
    double base = std::clamp(prior, 0.0, 1.0);
    // When outside evidence is present, its pass ratio replaces the prior entirely.
    if (evidence.outside) base = evidence.outside->weighted_passes / evidence.outside->weighted_total();
    const EvidenceSum& own = evidence.own;
    ScoredArm scored;
    scored.tier = evidence.tier;
    scored.own = own;
    scored.arm = arm;
    // The base rate counts like four results beside the own ones.
    scored.score = (4 * base + own.weighted_passes) / (own.weighted_total() + 4);
    scored.cost_score = 0.01 * json_number_field(arm, "load", 0) + cost_measure(arm, request);
    // Trust needs at least 3 fresh results and more passes than failures: 2 of 3 qualifies, 2 of 4
    // does not.
    scored.trusted = own.fresh_seen >= 3 && own.fresh_passes > own.fresh_seen - own.fresh_passes;
    return scored;
}

int tie_break_order(const ScoredArm& a, const ScoredArm& b) {
    // A missing resetAt counts as never, so an account with a reset time sorts before one without.
    constexpr double kNever = std::numeric_limits<double>::max();
    if (arm_id_text(a.arm) == arm_id_text(b.arm)) {
        // Of two accounts of one arm, the plan that resets first goes first.
        int by_reset = compare_floats(json_number_field(a.arm, "resetAt", kNever),
                                      json_number_field(b.arm, "resetAt", kNever));
        if (by_reset != 0) return by_reset;
    }
    // Next come the numeric order field (missing counts as 0) and then the id text. Two entries
    // tie only when the id and order match and, for the same id, resetAt matches too.
    int by_order = compare_floats(json_number_field(a.arm, "order", 0), json_number_field(b.arm, "order", 0));
    if (by_order != 0) return by_order;
    return compare_texts(json_text_field(a.arm, "id"), json_text_field(b.arm, "id"));
}

int score_order(const ScoredArm& a, const ScoredArm& b) {
    if (int order = compare_floats(b.score, a.score)) return order;
    if (int order = compare_floats(a.cost_score, b.cost_score)) return order;
    return tie_break_order(a, b);
}

int cost_order(const ScoredArm& a, const ScoredArm& b) {
    if (int order = compare_floats(a.cost_score, b.cost_score)) return order;
    if (int order = compare_floats(b.score, a.score)) return order;
    return tie_break_order(a, b);
}

int tryout_order(const ScoredArm& a, const ScoredArm& b) {
    if (int order = compare_floats(a.cost_score, b.cost_score)) return order;
    return tie_break_order(a, b);
}

int tier_order(const ScoredArm& a, const ScoredArm& b) {
    if (int order = tier_rank(a.tier) - tier_rank(b.tier)) return order;
    // Within a tier, 0.02 times the cost is subtracted from the score. For example, a priced arm
    // at 10.05 loses about 0.2 against a free one.
    if (int order = compare_floats(b.score - 0.02 * b.cost_score, a.score - 0.02 * a.cost_score)) return order;
    return tie_break_order(a, b);
}

}  // namespace norl
