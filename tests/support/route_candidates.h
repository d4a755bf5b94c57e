#pragma once
// Route candidates as the routing tests build them: the local model by its
// size class, and online AIs by name, share of the plan used and cost kind.
#include <cstdint>
#include <optional>
#include <string>

#include "norl_mcp/route/route_question.h"

namespace norl::testing {

inline RouteCandidate local_model(std::optional<std::uint8_t> size_class, bool ready = true) {
    return {.name = "Local", .cost_kind = "free", .size_class = size_class, .ready = ready, .local = true};
}

inline RouteCandidate online(std::string name, std::optional<double> used_percent = std::nullopt,
                             std::string cost_kind = "included") {
    return {.used_percent = used_percent, .name = std::move(name), .cost_kind = std::move(cost_kind), .ready = true,
            .web = true};
}

// An online AI whose account is not signed in.
inline RouteCandidate signed_out(std::string name, std::optional<double> used_percent = std::nullopt) {
    RouteCandidate candidate = online(std::move(name), used_percent);
    candidate.ready = false;
    return candidate;
}

}  // namespace norl::testing
