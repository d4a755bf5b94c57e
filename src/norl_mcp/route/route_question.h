#pragma once
// Who should answer one question: the local model, a plan the user pays for
// or a metered key. Candidates that cannot take the question are set aside
// with a reason; the rest are scored here, or, while the decision core is
// switched on, handed to it. Sends nothing and keeps no state.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_names.h"
#include "core/json.h"
#include "model_gateway/automode/question_class.h"
#include "norl_mcp/route/route_options.h"
#include "norl_mcp/route/route_prefs.h"

namespace norl {

struct RouteCandidate {
    std::optional<double> used_percent{};  // share of the plan already used
    std::string name;                    // the local model is "Local"
    std::string cost_kind;               // "metered"; any other text is a plan
    double limit_wait = 0.0;             // above 0 while at its limit
    std::optional<std::uint8_t> size_class{};  // local model: 1 small, 2 medium, 3 large
    bool ready = false;
    bool local = false;
    bool web = false;
    bool vision = false;
};

struct RankedCandidate {
    std::string name;
    std::vector<std::string> notes{};
    double score = 0.0;

    bool operator==(const RankedCandidate&) const = default;
};

struct SkippedCandidate {
    std::string name;
    std::string reason;

    bool operator==(const SkippedCandidate&) const = default;
};

// How a route answers: one candidate, a close call between the first two,
// or nobody.
enum class RouteMode { direct, compare, none };

template <>
struct EnumNames<RouteMode> {
    static constexpr std::array<std::string_view, 3> kList{"direct", "compare", "none"};
};

struct RouteResult {
    QuestionClass question_class;  // private already combined with the caller's flag
    std::vector<RankedCandidate> ranked;  // best first
    std::vector<SkippedCandidate> skipped;  // in candidate order
    std::string line;
    std::optional<std::string> pick;
    RouteMode mode = RouteMode::none;
};

// The decision core: takes the request object, gives the answer object.
using Decide = std::function<Json(const Json& request)>;

// `allow_online` lets a private question go to online candidates;
// `force_private` is the caller's own private flag. `decide` is used only
// while decision_core_enabled() holds; without it the built-in scoring
// decides.
RouteResult route_question(std::string_view question, const std::vector<RouteCandidate>& candidates,
                           const RoutePrefs& prefs, bool allow_online, bool force_private, const Options& options,
                           const Decide& decide = {});

// The starting score of an online candidate for a question label.
double family_prior(std::string_view label, std::string_view name);
// The starting score of any candidate: by size for the local model.
double candidate_prior(const RouteCandidate& candidate, std::string_view label);

// Ranking order: higher score first, then by name ignoring case, then by
// exact name in descending byte order.
bool compare_route_candidates(const RankedCandidate& a, const RankedCandidate& b);

}  // namespace norl
