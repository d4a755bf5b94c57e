#pragma once
// The words the decision core uses to explain an arm to the user.
#include <string>

#include "core/json.h"

namespace norl {

// How the task is named in sentences, from the request's task type.
std::string task_phrase(const Json& request);
// The arm's label, with " on this computer" added for a local arm whose
// label does not say so already.
std::string display_name(const Json& arm);
// Why the arm is believed to do the task, from its facts.
std::string evidence_text(const Json& facts, const Json& arm);
// What one answer of the arm costs.
std::string cost_text(const Json& arm);

}  // namespace norl
