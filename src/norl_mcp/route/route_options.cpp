/*
 * Checks the routing options in a tool call's arguments and hands back refusal sentences meant for
 * the agent. The generic record reader only sees the arguments after these checks.
 */
#include "norl_mcp/route/route_options.h"

#include <cmath>
#include <string_view>

namespace norl {
namespace {

// Strings, negatives and non-finite values fail; 0 and 2.5 pass.
bool is_valid_cost(const Json& value) {
    return value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() >= 0.0;
}

}  // namespace

Result<Options> read_route_options(const Json& arguments) {
    if (auto cost = arguments.find("maxCostUsd"); cost != arguments.end() && !is_valid_cost(*cost))
        return fail("maxCostUsd must be a finite nonnegative number.");
    // A null would otherwise read as "not given" for taskType.
    for (std::string_view key : {"taskType", "mustBeLocal", "hasCheck"}) {
        // An absent key is accepted; only an explicit null is refused.
        if (auto value = arguments.find(key); value != arguments.end() && value->is_null())
            return fail(std::string(key) + " cannot be null.");
    }
    auto options = read_json_as<Options>(arguments);
    // Any type mismatch the record reader finds yields this one general sentence.
    if (!options) return fail("Use a norl-task-v1 taskType and boolean routing options.");
    return options;
}

}  // namespace norl
