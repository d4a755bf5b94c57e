#pragma once
// Which of the user's ready AIs answers one question for ask_best and
// route_explain, and why. The desktop application picks while its link is
// there and has a pick; otherwise the ready AIs become route candidates and
// the route decision chooses, with a second try that lets a private
// question go online when this computer cannot answer it. Sends nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norl_mcp/hub/ai_entries.h"
#include "norl_mcp/hub/hub_bridge.h"
#include "norl_mcp/hub/hub_state.h"
#include "norl_mcp/route/route_options.h"
#include "norl_mcp/route/route_question.h"
#include "runtime_parent/runtime_parent.h"

namespace norl {

struct RouteChoice {
    std::optional<AiEntry> chosen;  // none when nobody can answer
    RouteResult route;
    std::string message;                  // for the agent and the user
    std::optional<std::string> caller_ai;  // the ready AI of the asking app's own family
    std::optional<LinkPick> link_pick;    // only when the application picked
    bool is_private = false;
    // The question may leave this computer only with the user's consent.
    bool private_hold = false;
};

// `is_private` is the caller's own flag; `view` gives the local model.
RouteChoice choose_best_ai(const HubState& hub, const LocalRuntimeView& view, std::string_view question,
                           bool is_private, std::string_view client_name, const Options& options);

// The name routing knows the entry by: "Local", "Claude", "ChatGPT",
// "Gemini", "Grok", else its name cut to 40 characters.
std::string candidate_name(const AiEntry& entry);

// The local model's size class from the billions of parameters its name
// gives ("7B", "1.5b", "70 B"): 3 from 30, 2 from 7, else 1.
std::uint8_t local_size_class(std::string_view name);

}  // namespace norl
