/*
 * route_question classifies the question, forcing it private when asked, and then splits
 * candidates into kept and skipped (with reasons) through set_aside. If a decide callback is given
 * and the core switch is on, the kept candidates go to the decision core. Otherwise each kept
 * candidate is scored locally. The score starts from a prior (by family and label for cloud AIs,
 * by size for local models), is blended with learned picks, loses plan-use and metered penalties,
 * and gains local bonuses. After a sort, pick_from_ranking chooses between a settled usual pick,
 * compare mode for close calls, and the top entry. With nobody kept, the mode is none and
 * nobody_line explains why.
 */
#include "norl_mcp/route/route_question.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>

#include "core/concat.h"
#include "core/decimal_text.h"
#include "core/unicode_case.h"
#include "model_gateway/automode/switches.h"
#include "norl_mcp/route/route_core_path.h"
#include "norl_mcp/route/route_words.h"

namespace norl {
namespace {

// At 85% plan use a candidate is excluded. Between 50% and 85% the penalty grows linearly up to
// 0.12: at 67.5%, (67.5 − 50)/35 = 0.5 gives a penalty of 0.06.
constexpr double kExcludingPlanUse = 85.0;
constexpr double kPenaltyFromPlanUse = 50.0;
constexpr double kPenaltyPlanUseSpan = 35.0;
constexpr double kFullPlanUsePenalty = 0.12;
constexpr double kMeteredPenalty = 0.05;
// Blends the prior with picks as if it were 4 earlier showings.
constexpr double kPriorWeight = 4.0;  // the prior counts as this many earlier choices
constexpr double kPrivateLocalBonus = 0.2;
constexpr double kQuickLocalBonus = 0.25;
constexpr double kEasyLocalBonus = 0.02;
constexpr double kKeptLocalBonus = 0.04;
// Top two scores closer than 0.06 count as a close call.
constexpr double kCloseCallMargin = 0.06;
constexpr std::size_t kMostSkippedInLine = 2;
constexpr std::size_t kMostNotesInLine = 2;

constexpr std::string_view kNoLocalModelLine =
    "This looks private, so Norl keeps it on your computer, but no local model is ready. Download one or allow "
    "online AIs for this question.";
// Also compared by nobody_line to tell a missing local model from other local reasons.
constexpr std::string_view kNoModelReady = "has no model ready";

struct FamilyRow {
    std::string_view label;
    // Column order matches kFamilies, which family_prior uses as the index.
    std::array<double, 4> priors;  // Claude, ChatGPT, Gemini, Grok
};
constexpr std::array<std::string_view, 4> kFamilies = {"Claude", "ChatGPT", "Gemini", "Grok"};
constexpr FamilyRow kFamilyPriors[] = {
    {"code", {0.66, 0.62, 0.55, 0.50}},    {"writing", {0.64, 0.60, 0.55, 0.50}},
    {"advice", {0.62, 0.60, 0.55, 0.52}},  {"numbers", {0.58, 0.64, 0.60, 0.52}},
    {"facts", {0.56, 0.60, 0.60, 0.55}},   {"ideas", {0.60, 0.60, 0.55, 0.57}},
};
// Used for labels that have no row in the table.
constexpr std::array<double, 4> kOtherLabelPriors = {0.58, 0.58, 0.57, 0.55};
constexpr double kUnknownOnlinePrior = 0.5;
constexpr double kLargeLocalPrior = 0.57;
constexpr double kMediumLocalPrior = 0.5;
// An unknown size reads as class 0 through value_or and lands in the default case.
constexpr double kSmallLocalPrior = 0.4;  // also when the size is unknown

// Halves away from zero.
double round_to_thousandths(double value) { return std::round(value * 1000.0) / 1000.0; }

// Checks run in order and the first match is the only reason reported. A local candidate that
// isn't ready says it has no model ready even if the question also needs the web. On a hard
// question, a local model below size class 2 (or of unknown size) is set aside, unless the
// question is private and online AIs are not allowed.
std::optional<std::string> exclusion_reason(const RouteCandidate& candidate, const QuestionClass& question,
                                            bool allow_online) {
    bool private_stays_home = question.is_private && !allow_online;
    if (!candidate.ready) return candidate.local ? std::string(kNoModelReady) : "isn't signed in";
    if (candidate.limit_wait > 0) return "is at its limit for now";
    if (candidate.used_percent && *candidate.used_percent >= kExcludingPlanUse)
        return "has used " + shortest_decimal(std::round(*candidate.used_percent)) + "% of its plan";
    if (private_stays_home && !candidate.local) return "stays out of private questions";
    if (question.needs_web && (candidate.local || !candidate.web)) return "can't look things up online";
    if (question.has_image && !candidate.vision) return "can't see images";
    if (question.hard && candidate.local && !private_stays_home && candidate.size_class.value_or(0) < 2)
        return "is too small for this one";
    return std::nullopt;
}

// Candidates with no learned entry keep the bare prior as their base score.
RankedCandidate score_candidate(const RouteCandidate& candidate, const QuestionClass& question,
                                const RoutePrefs& prefs, bool allow_online) {
    RankedCandidate ranked{.name = candidate.name};
    double prior = candidate_prior(candidate, question.label);
    double score = prior;
    if (const auto* learned = learned_pick_entry(prefs, question.label)) {
        auto entry = std::find_if(learned->begin(), learned->end(),
                                  [&](const LearnedPick& pick) { return pick.name == candidate.name; });
        if (entry != learned->end()) {
            // Example: prior 0.6, picked 3 of 4 showings → (4·0.6 + 3)/(4 + 4) = 0.675.
            score = (kPriorWeight * prior + entry->picks) / (kPriorWeight + entry->shown);
            // The note appears only after more than one showing.
            if (entry->shown > 1)
                ranked.notes.push_back("you picked it " + std::to_string(entry->picks) + " of " +
                                       std::to_string(entry->shown) + " times for " +
                                       std::string(question_class_label(question.label)));
        }
    }
    if (candidate.used_percent && *candidate.used_percent > kPenaltyFromPlanUse) {
        score -= kFullPlanUsePenalty *
                 std::min(1.0, (*candidate.used_percent - kPenaltyFromPlanUse) / kPenaltyPlanUseSpan);
        ranked.notes.emplace_back("its plan is getting used up");
    }
    if (candidate.cost_kind == "metered") {
        score -= kMeteredPenalty;
        ranked.notes.emplace_back("it costs per use");
    }
    if (candidate.local) {
        if (question.is_private) {
            score += kPrivateLocalBonus;
            ranked.notes.emplace_back("it looks private");
        } else if (question.quick && (question.label != "facts" || candidate.size_class.value_or(0) >= 2)) {
            score += kQuickLocalBonus;
            ranked.notes.emplace_back("it is a quick question");
        } else if (!question.hard) {
            score += kEasyLocalBonus;
        }
        // Stacks with the bonuses above whenever online AIs are not allowed and the question isn't
        // private.
        if (!question.is_private && !allow_online) score += kKeptLocalBonus;
    }
    // Rounding to thousandths makes near-equal scores tie exactly, so the name order decides them.
    ranked.score = round_to_thousandths(score);
    return ranked;
}

// " Your computer has no model ready, Gemini isn't signed in." naming at most
// two; empty when nobody was set aside.
std::string skipped_note(const std::vector<SkippedCandidate>& skipped) {
    if (skipped.empty()) return {};
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < std::min(skipped.size(), kMostSkippedInLine); ++i) {
        const SkippedCandidate& entry = skipped[i];
        // Only the first entry can read "Your computer", and only when it is the local candidate.
        std::string name = i == 0 && entry.name == kLocalName ? "Your computer" : route_display_name(entry.name);
        parts.push_back(name + " " + entry.reason);
    }
    // Starts with a space so it can follow a sentence's full stop.
    return concat(" ", join_with_comma(parts), ".");
}

const RouteCandidate* find_candidate(const std::vector<RouteCandidate>& candidates, std::string_view name) {
    auto found = std::find_if(candidates.begin(), candidates.end(),
                              [&](const RouteCandidate& candidate) { return candidate.name == name; });
    return found == candidates.end() ? nullptr : &*found;
}

std::string nobody_line(const std::vector<RouteCandidate>& candidates, const std::vector<SkippedCandidate>& skipped,
                        const QuestionClass& question, bool allow_online) {
    // The generic line is used unless the question is private and online AIs are disallowed.
    if (!question.is_private || allow_online) return "No one can take this right now." + skipped_note(skipped);
    auto local = std::find_if(skipped.begin(), skipped.end(), [&](const SkippedCandidate& entry) {
        const RouteCandidate* candidate = find_candidate(candidates, entry.name);
        return candidate != nullptr && candidate->local;
    });
    // If no local candidate was skipped, or the first one lacks a model, the line suggests
    // downloading one.
    if (local == skipped.end() || local->reason == kNoModelReady) return std::string(kNoLocalModelLine);
    return "This looks private, so Norl keeps it on your computer, but your local model " + local->reason +
           ". Allow online AIs for this question or pick one yourself.";
}

// The kept pointers point into `candidates`, which must outlive them.
std::vector<const RouteCandidate*> set_aside(const std::vector<RouteCandidate>& candidates,
                                             const QuestionClass& question, bool allow_online,
                                             std::vector<SkippedCandidate>& skipped) {
    std::vector<const RouteCandidate*> kept;
    for (const RouteCandidate& candidate : candidates) {
        if (auto reason = exclusion_reason(candidate, question, allow_online)) {
            skipped.push_back({candidate.name, std::move(*reason)});
        } else {
            kept.push_back(&candidate);
        }
    }
    return kept;
}

void pick_from_ranking(std::string_view question_text, const std::vector<RouteCandidate>& candidates,
                       const RoutePrefs& prefs, RouteResult& result) {
    const QuestionClass& question = result.question_class;
    // Adds the private notice when a private question goes to a pick that isn't local or isn't
    // among the candidates.
    auto privacy_suffix = [&](std::string_view pick) {
        const RouteCandidate* chosen = find_candidate(candidates, pick);
        return question.is_private && (chosen == nullptr || !chosen->local) ? std::string(kPrivateNotice)
                                                                              : std::string();
    };
    std::vector<std::string> names;
    for (const RankedCandidate& ranked : result.ranked) names.push_back(ranked.name);
    // A settled usual pick wins regardless of scores. It is looked for only among ranked (kept)
    // names.
    if (auto usual = usual_pick_for(question_text, prefs, question.label, names)) {
        result.pick = usual->name;
        result.mode = RouteMode::direct;
        result.line = route_line(usual->name) + ". You picked it " + std::to_string(usual->picks) + " of " +
                      std::to_string(usual->shown) + " times for " + std::string(question_class_label(question.label)) +
                      "." + skipped_note(result.skipped) + privacy_suffix(usual->name);
        return;
    }
    // Relies on route_question calling this only when the ranking is non-empty.
    const RankedCandidate& top = result.ranked.front();
    result.pick = top.name;
    // Example: 0.70 against 0.66 differ by 0.04 < 0.06, so a hard, non-private question goes to
    // compare mode.
    if (result.ranked.size() >= 2 && top.score - result.ranked[1].score < kCloseCallMargin && !question.is_private &&
        (question.hard || question.label == "advice")) {
        result.mode = RouteMode::compare;
        result.line = "Close call between " + route_display_name(top.name) + " and " +
                      route_display_name(result.ranked[1].name) + ". Norl can ask both and you pick.";
        return;
    }
    result.mode = RouteMode::direct;
    // At most the top two notes are used. With none, the line names the question's class instead.
    std::span<const std::string> notes(top.notes.data(), std::min(top.notes.size(), kMostNotesInLine));
    std::string reason = notes.empty() ? " for " + std::string(question_class_label(question.label))
                                       : " because " + join_with_comma(notes);
    result.line = route_line(top.name) + reason + "." + skipped_note(result.skipped) + privacy_suffix(top.name);
}

}  // namespace

// Names outside the four families get 0.5.
double family_prior(std::string_view label, std::string_view name) {
    auto family = std::find(kFamilies.begin(), kFamilies.end(), name);
    if (family == kFamilies.end()) return kUnknownOnlinePrior;
    const std::array<double, 4>* priors = &kOtherLabelPriors;
    // The loop doesn't stop early, so if two rows had the same label the later one would win.
    for (const FamilyRow& row : kFamilyPriors)
        if (row.label == label) priors = &row.priors;
    return (*priors)[family - kFamilies.begin()];
}

double candidate_prior(const RouteCandidate& candidate, std::string_view label) {
    // Cloud candidates use the family table; local models use their size class.
    if (!candidate.local) return family_prior(label, candidate.name);
    switch (candidate.size_class.value_or(0)) {
        case 3: return kLargeLocalPrior;
        case 2: return kMediumLocalPrior;
        default: return kSmallLocalPrior;
    }
}

// Higher scores sort first because b is compared with a. Equal scores order by lowercase name,
// then by raw name descending, so "gpt" sorts before "GPT".
bool compare_route_candidates(const RankedCandidate& a, const RankedCandidate& b) {
    // A total order even for NaN (which no score here can be), as a sort needs.
    if (auto by_score = std::weak_order(b.score, a.score); by_score != 0) return by_score < 0;
    std::string a_lower = unicode_lower(a.name), b_lower = unicode_lower(b.name);
    if (a_lower != b_lower) return a_lower < b_lower;
    return a.name > b.name;
}

RouteResult route_question(std::string_view question, const std::vector<RouteCandidate>& candidates,
                           const RoutePrefs& prefs, bool allow_online, bool force_private, const Options& options,
                           const Decide& decide) {
    RouteResult result;
    result.question_class = classify_question(question);
    // force_private can only turn privacy on, never off.
    result.question_class.is_private = result.question_class.is_private || force_private;
    std::vector<const RouteCandidate*> kept =
        set_aside(candidates, result.question_class, allow_online, result.skipped);
    // The core also receives an empty kept list and decides on its own what to do with it.
    if (decide && decision_core_enabled()) {
        route_through_core(question, kept, prefs, options, decide, result);
        return result;
    }
    for (const RouteCandidate* candidate : kept)
        result.ranked.push_back(score_candidate(*candidate, result.question_class, prefs, allow_online));
    // The comparator is total, so only entries with identical names and scores keep their input
    // order.
    std::stable_sort(result.ranked.begin(), result.ranked.end(), compare_route_candidates);
    if (result.ranked.empty()) {
        result.mode = RouteMode::none;
        result.line = nobody_line(candidates, result.skipped, result.question_class, allow_online);
        return result;
    }
    pick_from_ranking(question, candidates, prefs, result);
    return result;
}

}  // namespace norl
