/*
 * Picks the AI that answers a question. When the desktop application's link is open, its pick or
 * its refusal is used as it stands. Otherwise the ready AIs become route candidates, one per
 * display name and none from the asking app's own provider, and route_question decides. If the
 * first routing finds no pick for a private question while a local model is ready, a second
 * routing that may go online is tried, and its line ends with the private notice. The result
 * records whether the question was private and whether sending it needs a private hold.
 */
#include "norl_mcp/hub/choose_best_ai.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "core/regex.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "model_gateway/automode/core/decision_core.h"
#include "model_gateway/automode/switches.h"
#include "norl_mcp/hub/ai_selection.h"
#include "norl_mcp/hub/local_judge.h"
#include "norl_mcp/hub/ready_ais.h"
#include "norl_mcp/route/route_words.h"

namespace norl {
namespace {

constexpr std::size_t kCandidateNameChars = 40;
constexpr double kAbsentPlanUse = 50.0;
constexpr const char* kPickedModelVia = "A model you connected in Norl";

struct Paired {
    RouteCandidate candidate;
    AiEntry entry;
};

RouteCandidate route_candidate(const AiEntry& entry) {
    bool local = is_local(entry);
    // Local entries are free and get a size class from their name. Other entries are metered or
    // included by their metered flag, and only they are marked web. Every candidate is ready and
    // none is vision.
    return {.used_percent = entry.used_percent,
            .name = candidate_name(entry),
            .cost_kind = local ? "free" : (entry.metered ? "metered" : "included"),
            .limit_wait = 0.0,
            .size_class = local ? std::optional<std::uint8_t>(local_size_class(entry.name)) : std::nullopt,
            .ready = true,
            .local = local,
            .web = !local,
            .vision = false};
}

// Plan use as the tie between two candidates of one name is broken: whole
// percent toward zero, an unknown use as 50, a NaN as 0.
double plan_use_for_tie(const std::optional<double>& used) {
    // Examples: 42.9 gives 42, no value gives 50, and NaN gives 0, which then wins a tie against
    // any positive use.
    if (!used) return kAbsentPlanUse;
    if (std::isnan(*used)) return 0.0;
    return std::trunc(*used);
}

// Whether `later` replaces `earlier` of the same name: a plan beats a
// metered key, then the lower plan use wins, then the earlier one stays.
bool replaces(const RouteCandidate& later, const RouteCandidate& earlier) {
    // Example: a plan at 80% replaces an earlier metered key. Two plans at 42.9 and 42.1 both
    // round to 42, so the earlier one stays.
    bool later_plan = later.cost_kind != "metered", earlier_plan = earlier.cost_kind != "metered";
    if (later_plan != earlier_plan) return later_plan;
    return plan_use_for_tie(later.used_percent) < plan_use_for_tie(earlier.used_percent);
}

// One candidate per name, in the order of the entries, without the asking
// app's own family: an app is never asked on its own behalf.
std::vector<Paired> route_candidates(const std::vector<AiEntry>& entries,
                                     const std::optional<std::string>& self_provider) {
    std::vector<Paired> paired;
    for (const AiEntry& entry : entries) {
        // Entries of the asking app's own provider are skipped when that provider is known.
        if (self_provider && entry.provider == *self_provider) continue;
        Paired next{route_candidate(entry), entry};
        auto same = std::find_if(paired.begin(), paired.end(),
                                 [&](const Paired& p) { return p.candidate.name == next.candidate.name; });
        // A replacing entry takes the earlier one's place in the order, so the order follows the
        // first entry of each name.
        if (same == paired.end())
            paired.push_back(std::move(next));
        else if (replaces(next.candidate, same->candidate))
            *same = std::move(next);
    }
    return paired;
}

// A refusal from the link: no chosen AI, mode none, and the link's error text as both the line and
// the message. The question counts as private if it was flagged or classified so.
RouteChoice refused_by_link(std::string_view question, bool is_private, std::string text) {
    RouteChoice choice;
    choice.route.question_class = classify_question(question);
    choice.route.line = text;
    choice.route.mode = RouteMode::none;
    choice.is_private = is_private || choice.route.question_class.is_private;
    choice.message = std::move(text);
    return choice;
}

// Only the end is trimmed. Example: "  hi  " becomes "  hi", and a text of only white space
// becomes "".
std::string without_trailing_space(const std::string& text) {
    std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The entry of the AI the application picked: the local model, a ready AI,
// or one made from the pick itself.
std::optional<AiEntry> picked_entry(const AppPick& pick, const std::vector<AiEntry>& ready,
                                    const LocalRuntimeView& view) {
    // A pick of the local model with no local entry in the view leaves chosen empty, and the mode
    // becomes none.
    if (pick.ai_id == kLocalAiId) {
        auto local = local_model_ai_entry(view);
        if (!local) return std::nullopt;
        return std::move(local->first);
    }
    for (const AiEntry& entry : ready)
        if (entry.id == pick.ai_id) return entry;
    // An id that is not among the ready AIs gets an entry built from the pick. Its name is the
    // display name, else the model text.
    return AiEntry{.used_percent = std::nullopt,
                   .id = pick.ai_id,
                   .name = pick.display_name.value_or(pick.details.model_text),
                   .via = kPickedModelVia,
                   .provider = "other",
                   .runs = "cloud account",
                   .metered = false};
}

RouteChoice picked_by_link(AppPick pick, const std::vector<AiEntry>& ready, const LocalRuntimeView& view) {
    RouteChoice choice;
    choice.chosen = picked_entry(pick, ready, view);
    // The link made the decision, so the question itself is not classified here.
    choice.route.question_class = classify_question("");
    choice.route.line = std::move(pick.line);
    // The notice is appended only while the decision core is off. Trailing space is removed first
    // so the notice follows the text directly.
    if (pick.is_private && !decision_core_enabled()) {
        choice.route.line = without_trailing_space(choice.route.line) + std::string(kPrivateNotice);
    }
    choice.route.mode = choice.chosen ? RouteMode::direct : RouteMode::none;
    choice.message = choice.route.line;
    choice.is_private = pick.is_private;
    choice.private_hold = pick.private_hold;
    choice.link_pick = std::move(pick.details);
    return choice;
}

// A second routing that goes online ends with the notice exactly once.
void end_with_private_notice(std::string& line) {
    // Keeps the text before the first notice and appends one notice. A line without the notice
    // keeps all of its text, so the notice always ends up last, exactly once.
    line = line.substr(0, line.find(kPrivateNotice)) + std::string(kPrivateNotice);
}

// Requires a pick and at least two ranked candidates; ranked[1] is the runner-up that is named.
std::string close_call_message(const RouteResult& route) {
    return route_line(*route.pick) + ". It was a close call with " + route_display_name(route.ranked[1].name) +
           "; call ask_compare to see both.";
}

}  // namespace

std::string candidate_name(const AiEntry& entry) {
    // The local provider and a few known providers get fixed names, and names containing certain
    // words match caselessly. Any other name is cut to kCandidateNameChars.
    if (entry.provider == kLocalAiId) return std::string(kLocalName);
    if (entry.provider == "claude") return "Claude";
    if (entry.provider == "chatgpt") return "ChatGPT";
    std::string lower = unicode_lower(entry.name);
    if (lower.find("gemini") != std::string::npos) return "Gemini";
    if (lower.find("grok") != std::string::npos) return "Grok";
    return truncate_chars(entry.name, kCandidateNameChars).first;
}

std::uint8_t local_size_class(std::string_view name) {
    // A number of ASCII digits, Unicode white space, then a "b" that ends an
    // ASCII word.
    static const Regex billions =
        Regex::compile_fixed(R"(([0-9]+(?:\.[0-9]+)?)\s*b(?![A-Za-z0-9_]))", {.caseless = true});
    // Examples: "Model 7.5B" gives 7.5 and class 2, "70b" gives class 3, "3b" gives class 1. A
    // name with no match gives 1.
    auto number = billions.first_group(name);
    if (!number) return 1;
    double value = 0.0;
    auto [end, error] = std::from_chars(number->data(), number->data() + number->size(), value);
    // A number that from_chars cannot read whole falls back to class 1.
    if (error != std::errc() || end != number->data() + number->size()) return 1;
    if (value >= 30.0) return 3;
    if (value >= 7.0) return 2;
    return 1;
}

RouteChoice choose_best_ai(const HubState& hub, const LocalRuntimeView& view, std::string_view question,
                           bool is_private, std::string_view client_name, const Options& options) {
    std::vector<AiEntry> entries = ready_ais(hub, view);
    // caller_ai is the name of the first ready entry whose provider is the client's.
    std::optional<std::string> self_provider = provider_of_client_name(client_name);
    std::optional<std::string> caller_ai;
    if (self_provider)
        for (const AiEntry& entry : entries)
            if (entry.provider == *self_provider) {
                caller_ai = entry.name;
                break;
            }

    if (std::shared_ptr<HubBridge> link = hub_bridge(hub)) {
        // The link's result has three cases: an error becomes a refusal, a pick is used, and an
        // empty success falls through to the routing below.
        auto pick = link->pick_best(std::string(question), is_private, self_provider, options);
        // The link is dropped here, so it is not held during the routing below.
        link.reset();
        if (!pick || *pick) {
            RouteChoice choice = pick ? picked_by_link(std::move(**pick), entries, view)
                                      : refused_by_link(question, is_private, std::move(pick).error().message);
            choice.caller_ai = std::move(caller_ai);
            return choice;
        }
    }

    std::vector<Paired> paired = route_candidates(entries, self_provider);
    std::vector<RouteCandidate> candidates;
    for (const Paired& p : paired) candidates.push_back(p.candidate);
    // Used both to choose how the first routing runs and to allow a second routing for a private
    // question.
    bool any_local = std::any_of(candidates.begin(), candidates.end(),
                                 [](const RouteCandidate& candidate) { return candidate.local && candidate.ready; });
    RoutePrefs prefs = hub.route_prefs.get();

    RouteResult first = route_question(question, candidates, prefs, !any_local, is_private, options, decide);
    bool first_private = first.question_class.is_private;
    RouteResult used = std::move(first);
    // Only a private first routing with no pick is retried. A retry that also finds no pick leaves
    // the first result in place.
    if (!used.pick && first_private && any_local) {
        RouteResult online = route_question(question, candidates, prefs, true, is_private, options, decide);
        if (online.pick) {
            end_with_private_notice(online.line);
            used = std::move(online);
        }
    }

    RouteChoice choice;
    if (used.pick)
        for (const Paired& p : paired)
            if (p.candidate.name == *used.pick) {
                choice.chosen = p.entry;
                break;
            }
    // The close-call message applies only in compare mode with two or more ranked candidates and a
    // pick; in every other case the route's line is the message.
    choice.message = used.mode == RouteMode::compare && used.ranked.size() >= 2 && used.pick ? close_call_message(used)
                                                                                      : used.line;
    // Privacy comes from the first routing's classification even when the second routing is used.
    choice.is_private = first_private;
    // Held only when a private question goes to a chosen AI that is not local.
    choice.private_hold = first_private && choice.chosen && !is_local(*choice.chosen);
    choice.caller_ai = std::move(caller_ai);
    choice.route = std::move(used);
    return choice;
}

}  // namespace norl
