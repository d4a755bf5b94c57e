/*
 * Picks one arm from the scored list and orders the others as fallbacks. choose_arm tries, in
 * order, a pin named in the request, then a trusted pick (which a free local try-out can replace),
 * then the best untrusted arm by tier. Each path returns a position into the same vector, with a
 * tier label and a reason text. order_fallbacks takes that position and, after a try-out, the
 * trusted pick kept in tryout_backup. Sorting is stable over positions, so ties a comparator
 * leaves keep their input order.
 */
#include "model_gateway/automode/core/arm_choice.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "core/decimal_text.h"
#include "model_gateway/automode/core/json_fields.h"

namespace norl {
namespace {

using Positions = std::vector<std::size_t>;
using Order = int (*)(const ScoredArm&, const ScoredArm&);

// Sorting indexes instead of arms keeps the results as positions into `scored`. A comparator
// result of zero leaves the earlier index first.
void sort_stably(Positions& positions, const std::vector<ScoredArm>& scored, Order order) {
    std::stable_sort(positions.begin(), positions.end(),
                     [&](std::size_t a, std::size_t b) { return order(scored[a], scored[b]) < 0; });
}

const Json& arm_id_value(const ScoredArm& scored) { return json_member(scored.arm, "id"); }

std::optional<ArmChoice> pinned_arm(const std::vector<ScoredArm>& scored, const Json& request) {
    struct Pin {
        const char* key;
        const char* tier;
        const char* because;
    };
    static constexpr std::array<Pin, 3> kPins{{
        {"pinnedArmId", "person", "you picked it"},
        {"ruleArmId", "rule", "your saved rule"},
        {"usualArmId", "person", "your usual pick"},
    }};
    // The first key in this order that matches some arm wins: an explicit pick beats a saved rule,
    // which beats the usual pick. A pin naming no scored arm, for example a skipped one, falls
    // through to the next key.
    for (const Pin& pin : kPins) {
        // A null pin names no arm, also not one without an id.
        const Json& wanted = json_member(request, pin.key);
        if (wanted.is_null()) continue;
        for (std::size_t i = 0; i < scored.size(); ++i) {
            if (arm_id_value(scored[i]) == wanted) return ArmChoice{i, pin.tier, pin.because, std::nullopt};
        }
    }
    return std::nullopt;
}

double trust_slack(const Json& request) {
    // The slack is how far below the best score a trusted arm may sit and still win on cost: 0.2
    // for cheapest, none for best and 0.08 otherwise.
    if (json_text_is(request, "preference", "cheapest")) return 0.2;
    if (json_text_is(request, "preference", "best")) return 0;
    return 0.08;
}

std::optional<std::size_t> tryout_arm(const std::vector<ScoredArm>& scored, const Json& request,
                                      bool cheaper_first_try, const ScoredArm& pick) {
    // An absent allowTryouts still allows try-outs. A missing sinceLastTryout counts as 0, which
    // blocks them until at least 10.
    if (json_member(request, "allowTryouts") == false || !cheaper_first_try ||
        json_number_field(request, "sinceLastTryout", 0) < 10) {
        return std::nullopt;
    }
    Positions candidates;
    for (std::size_t i = 0; i < scored.size(); ++i) {
        const ScoredArm& arm = scored[i];
        // A candidate has no weighted own results, is free and local, and is strictly cheaper than
        // the trusted pick.
        if (arm.own.weighted_total() == 0 && json_text_is(arm.arm, "cost", "free") &&
            json_text_is(arm.arm, "location", "local") && compare_floats(arm.cost_score, pick.cost_score) < 0) {
            candidates.push_back(i);
        }
    }
    if (candidates.empty()) return std::nullopt;
    sort_stably(candidates, scored, tryout_order);
    return candidates.front();
}

std::optional<ArmChoice> trusted_pick(const std::vector<ScoredArm>& scored, const Json& request,
                                      bool cheaper_first_try) {
    Positions trusted;
    for (std::size_t i = 0; i < scored.size(); ++i) {
        if (scored[i].trusted) trusted.push_back(i);
    }
    if (trusted.empty()) return std::nullopt;
    double best = scored[trusted.front()].score;
    for (std::size_t i : trusted) {
        if (compare_floats(scored[i].score, best) > 0) best = scored[i].score;
    }
    // Among the trusted arms close enough to the best, the cheapest wins; the
    // margin absorbs rounding when the gap is exactly the slack.
    double slack = trust_slack(request);
    Positions near_best;
    for (std::size_t i : trusted) {
        // Example: with slack 0.08 and a best score of 0.90, an arm at 0.82 stays (its gap of 0.08
        // is within 0.08 + 1e-9) and one at 0.81 drops out.
        if (best - scored[i].score <= slack + 1e-9) near_best.push_back(i);
    }
    // cost_order puts the lowest cost first and breaks ties by the higher score, so the front is
    // the cheapest arm near the best.
    sort_stably(near_best, scored, cost_order);
    std::size_t pick = near_best.front();
    if (auto tryout = tryout_arm(scored, request, cheaper_first_try, scored[pick])) {
        // The trusted pick is kept as tryout_backup so that order_fallbacks can put it first.
        return ArmChoice{*tryout, "tryout", "a try-out the check can verify", pick};
    }
    const EvidenceSum& own = scored[pick].own;
    // Any label other than picks reads as checks. For example, 5 raw passes of 6 give "passed
    // checks on 5 of 6 tasks like this here", with the numbers as shortest_decimal writes them.
    std::string verb = own.label == "picks" ? "you picked it" : "passed checks on";
    return ArmChoice{pick, "yours",
                     verb + " " + shortest_decimal(own.raw_passes) + " of " + shortest_decimal(own.raw_total()) +
                         " tasks like this here",
                     std::nullopt};
}

// Of several accounts of one arm, only the first under the tie break
// competes.
Positions distinct_identities(const std::vector<ScoredArm>& scored) {
    Positions kept;
    for (std::size_t i = 0; i < scored.size(); ++i) {
        bool shadowed = false;
        for (std::size_t j = 0; j < scored.size() && !shadowed; ++j) {
            // An entry drops out when another entry with the same id text sorts before it by
            // tie_break_order, which prefers the earlier resetAt for one id. Entries the tie break
            // cannot separate both stay. The pairwise scan is quadratic in the list length.
            shadowed = j != i && arm_id_text(scored[j].arm) == arm_id_text(scored[i].arm) &&
                       tie_break_order(scored[j], scored[i]) < 0;
        }
        if (!shadowed) kept.push_back(i);
    }
    return kept;
}

ArmChoice best_untrusted(const std::vector<ScoredArm>& scored) {
    Positions kept = distinct_identities(scored);
    // tier_order ranks yours, checked and reported ahead of any other tier, and within a tier it
    // ranks by the score less a small cost term.
    sort_stably(kept, scored, tier_order);
    const std::string& tier = scored[kept.front()].tier;
    // Other tiers read, for example, "checked elsewhere, not yet seen here".
    std::string because = tier == "yours"   ? "the best seen here so far, not yet trusted"
                          : tier == "guess" ? "a starting guess"
                                            : tier + " elsewhere, not yet seen here";
    return ArmChoice{kept.front(), tier, because, std::nullopt};
}

}  // namespace

ArmChoice choose_arm(const std::vector<ScoredArm>& scored, const Json& request, bool cheaper_first_try) {
    if (auto pinned = pinned_arm(scored, request)) return *pinned;
    if (auto trusted = trusted_pick(scored, request, cheaper_first_try)) return *trusted;
    return best_untrusted(scored);
}

std::vector<std::size_t> order_fallbacks(const std::vector<ScoredArm>& scored, const ArmChoice& choice) {
    const ScoredArm& chosen = scored[choice.chosen];
    Positions fallbacks(scored.size());
    std::iota(fallbacks.begin(), fallbacks.end(), 0);
    sort_stably(fallbacks, scored, score_order);
    // The chosen entry and every entry with an equal id value leave the list, which is already
    // sorted by score.
    std::erase_if(fallbacks, [&](std::size_t i) { return arm_id_value(scored[i]) == arm_id_value(chosen); });
    // Other accounts of the chosen arm first, then trusted arms, then the
    // rest.
    auto group = [&](const ScoredArm& arm) {
        if (arm_id_text(arm.arm) == arm_id_text(chosen.arm)) return 0;
        return arm.trusted ? 1 : 2;
    };
    std::stable_sort(fallbacks.begin(), fallbacks.end(), [&](std::size_t a, std::size_t b) {
        int ga = group(scored[a]);
        int gb = group(scored[b]);
        if (ga != gb) return ga < gb;
        // Only group 0 is re-sorted by the tie break. Within groups 1 and 2, the stable sort keeps
        // the score order from above.
        return ga == 0 && tie_break_order(scored[a], scored[b]) < 0;
    });
    if (choice.tryout_backup) {
        const Json& backup_id = arm_id_value(scored[*choice.tryout_backup]);
        // The backup's id leaves the list wherever it stood, and the backup itself goes to the
        // front. The explanation line of a try-out reads the name that takes over from the front
        // of this list.
        std::erase_if(fallbacks, [&](std::size_t i) { return arm_id_value(scored[i]) == backup_id; });
        fallbacks.insert(fallbacks.begin(), *choice.tryout_backup);
    }
    return fallbacks;
}

}  // namespace norl
