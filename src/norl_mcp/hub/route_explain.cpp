/*
 * Answers route_explain without asking anyone. It starts the same best-AI call that ask_best
 * would, then reports the route summary, what ask_best would do under the client's ask_best
 * setting, and whether connected AIs are available.
 */
#include "norl_mcp/hub/route_explain.h"

#include "norl_mcp/hub/best_ai_call.h"
#include "norl_mcp/hub/route_summary.h"

namespace norl {

std::string ask_best_would(const RouteChoice& choice, const std::optional<std::string>& setting) {
    if (!choice.chosen) return "nobody_can_answer";
    if (setting == "never") return "turned_off";
    // "always" never covers a private question that is to go online.
    if (choice.private_hold) return "user_tap_needed";
    if (setting == "always") return "ready";
    return "user_allow_needed";
}

Json route_explain_reply(const RouteChoice& choice, const std::optional<std::string>& setting, bool connected) {
    return {{"status", "explained"},
            {"route", route_summary(choice)},
            {"ask_best_would", ask_best_would(choice, setting)},
            {"connected_ais_available", connected},
            {"note", "Nothing was sent to any AI. The question was not stored."}};
}

boost::asio::awaitable<ToolOutcome> route_explain_tool(ToolCall call) {
    // Copied before `call` is moved into start_best_ai_call, which leaves it unusable.
    auto hub = call.state.hub;
    CO_TRY(const BestAiCall started, co_await start_best_ai_call(std::move(call)));
    co_return route_explain_reply(started.choice, started.client.ask_best, hub_connected(*hub));
}

}  // namespace norl
