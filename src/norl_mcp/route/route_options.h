#pragma once
// The routing options an agent may add to a question: what kind of task it
// is, whether the answer must come from this computer, the most it may cost
// and whether the agent can check the answer itself.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "model_gateway/automode/ledger_enums.h"

namespace norl {

struct Options {
    std::optional<TaskType> task_type{};
    bool must_be_local = false;
    std::optional<double> max_cost_usd{};// US dollars per answer
    bool has_check = false;

    bool operator==(const Options&) const = default;
};

template <RecordOf<Options> R, class Visit>
void visit_fields(R& options, Visit&& visit) {
    visit("taskType", options.task_type, Presence::optional);
    visit("mustBeLocal", options.must_be_local, Presence::optional);
    visit("maxCostUsd", options.max_cost_usd, Presence::optional);
    visit("hasCheck", options.has_check, Presence::optional);
}

// Reads the options from a tool call's arguments, which hold other keys too.
// The error is the refusal sentence for the agent.
Result<Options> read_route_options(const Json& arguments);

}  // namespace norl
