#pragma once
// The `route` object of ask_best and route_explain: who was picked, why,
// how the question was classed and, where known, the ranking and the AIs
// left out. Short while the decision core routes; detailed for the built-in
// routing and for the application's pick.
#include "core/json.h"
#include "norl_mcp/hub/choose_best_ai.h"

namespace norl {

Json route_summary(const RouteChoice& choice);

}  // namespace norl
