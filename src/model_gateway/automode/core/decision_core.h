#pragma once
// The automode decision core: from a request that describes a question and
// the arms that could answer it, the chosen arm, its fallbacks, the skipped
// arms with their reasons and the explanation. A pure function: no clock, no
// randomness, no input or output; the same request always gives the same
// answer, and every request, also an empty one, gives one.
#include "core/json.h"

namespace norl {

// The answer's keys come out sorted; its computed numbers are floats except
// `schemaVersion` and `propensity`.
Json decide(const Json& request);

}  // namespace norl
