#pragma once
// Which arms may take a request at all, each refusal with the text the user
// sees.
#include <optional>
#include <string>

#include "core/json.h"

namespace norl {

// The reason the arm is skipped for this request, from the first check it
// fails, or nothing when it is eligible. `request` is an object.
std::optional<std::string> skip_reason(const Json& arm, const Json& request);

}  // namespace norl
