#pragma once
// The choice among the scored arms: pins, a trusted pick with a cost
// preference, a try-out of a free local arm, or the best tier and score; and
// the order of the fallbacks.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "model_gateway/automode/core/arm_scores.h"

namespace norl {

struct ArmChoice {
    std::size_t chosen = 0;  // position in the scored arms
    std::string tier;
    std::string because;
    // When a try-out was chosen: the trusted pick that takes over.
    std::optional<std::size_t> tryout_backup;
};

// `scored` is not empty.
ArmChoice choose_arm(const std::vector<ScoredArm>& scored, const Json& request, bool cheaper_first_try);

// Positions of the fallbacks of the choice, in order.
std::vector<std::size_t> order_fallbacks(const std::vector<ScoredArm>& scored, const ArmChoice& choice);

}  // namespace norl
