#pragma once
// The road of route_question while the decision core is switched on: the
// kept candidates and what is known of the question go to the core as one
// request, and its answer is read back into the result.
#include <string_view>
#include <vector>

#include "norl_mcp/route/route_question.h"

namespace norl {

// `result` arrives with its class and skipped candidates set.
void route_through_core(std::string_view question, const std::vector<const RouteCandidate*>& kept,
                        const RoutePrefs& prefs, const Options& options, const Decide& decide, RouteResult& result);

}  // namespace norl
