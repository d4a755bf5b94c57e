#include "norl_mcp/tool_dispatch.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <string_view>
#include <vector>

#include "norl_mcp/approved_clients.h"
#include "norl_mcp/async_tasks.h"
#include "norl_mcp/fit_check.h"
#include "norl_mcp/local_model_tools.h"

namespace norl {
namespace {

constexpr const char* kArgumentsNotObject = "Tool arguments must be an object.";
constexpr const char* kUnknownTool = "Unknown tool.";
constexpr const char* kUnknownArgument = "Unknown tool argument.";
constexpr const char* kNoLongerApproved = "This client is no longer approved. Check Connect an agent in Norl.";

constexpr const char* kDownloadsMissing =
    "Model downloads are not available in this version of norl yet. Download the model in the Norl app.";
constexpr const char* kHubMissing =
    "Your AIs are not available through this version of norl yet. Open the Norl app to use them.";

enum class Gate { always, ask_best, report_outcome };

struct ToolRule {
    std::string_view name;
    Gate gate;
    std::vector<std::string_view> keys;
    bool routing_keys;  // takes the routing options while the decision core is on
    const char* missing;  // what the tool answers until it is built; null once it is
};

const std::vector<ToolRule>& tool_rules() {
    static const std::vector<ToolRule> rules = {
        {"list_local_models", Gate::always, {}, false, nullptr},
        {"run_local_model", Gate::always, {"prompt", "model", "model_id", "max_tokens"}, false, nullptr},
        {"chat", Gate::always, {"model", "model_id", "message", "prompt", "max_tokens"}, false, nullptr},
        {"pull_model", Gate::always, {"id"}, false, kDownloadsMissing},
        {"list_my_ais", Gate::always, {}, false, kHubMissing},
        {"ask_my_ais", Gate::always, {"question", "ais", "include_self"}, false, kHubMissing},
        {"ask_compare", Gate::always, {"question", "ais"}, false, kHubMissing},
        {"fit_check", Gate::always, {"ram", "ram_gb", "chip"}, false, nullptr},
        {"route_explain", Gate::ask_best, {"question", "private"}, true, kHubMissing},
        {"ask_best", Gate::ask_best, {"question", "private"}, true, kHubMissing},
        {"report_outcome", Gate::report_outcome, {"decisionId", "check", "passed"}, false, kHubMissing},
    };
    return rules;
}

constexpr std::array<std::string_view, 4> kRoutingKeys = {"taskType", "mustBeLocal", "maxCostUsd", "hasCheck"};

bool available(Gate gate, const ToolGates& gates) {
    switch (gate) {
        case Gate::always:
            return true;
        case Gate::ask_best:
            return gates.ask_best;
        case Gate::report_outcome:
            return gates.ask_best && gates.decision_core && gates.route_ledger;
    }
    return false;
}

std::optional<ToolRule> available_tool(std::string_view name, const ToolGates& gates) {
    for (const ToolRule& rule : tool_rules())
        if (rule.name == name && available(rule.gate, gates)) return rule;
    return std::nullopt;
}

bool key_allowed(const ToolRule& rule, std::string_view key, const ToolGates& gates) {
    if (std::ranges::find(rule.keys, key) != rule.keys.end()) return true;
    return rule.routing_keys && gates.decision_core && std::ranges::find(kRoutingKeys, key) != kRoutingKeys.end();
}

}  // namespace

std::optional<ToolRefusal> check_tool_call(std::string_view name, const Json& arguments, const ToolGates& gates) {
    if (!arguments.is_object()) return ToolRefusal{kArgumentsNotObject};
    std::optional<ToolRule> rule = available_tool(name, gates);
    if (!rule) return ToolRefusal{kUnknownTool};
    for (const auto& [key, value] : arguments.items())
        if (!key_allowed(*rule, key, gates)) return ToolRefusal{kUnknownArgument};
    return std::nullopt;
}

boost::asio::awaitable<ToolOutcome> call_tool(McpState state, std::string name, Json arguments, std::string token,
                                              boost::asio::any_io_executor blocking) {
    if (auto refusal = check_tool_call(name, arguments, current_tool_gates())) co_return std::unexpected(*refusal);
    if (!client_token_approved(state, token)) co_return tool_refusal(kNoLongerApproved);
    if (name == "list_local_models") co_return co_await list_local_models_tool(std::move(state), blocking);
    if (name == "run_local_model" || name == "chat")
        co_return co_await run_local_model_command(std::move(state), name, std::move(arguments), token, blocking);
    if (name == "fit_check") {
        auto check = [models = models_dir(state.downloads), data_dir = state.data_dir,
                      arguments = std::move(arguments)] { return fit_check_tool(models, data_dir, arguments); };
        auto reply = co_await run_blocking(blocking, check);
        if (!reply) co_return tool_refusal(std::move(reply).error());
        co_return std::move(*reply);
    }
    // The tools that this build does not serve yet.
    const ToolRule& rule = *std::ranges::find(tool_rules(), name, &ToolRule::name);
    assert(rule.missing != nullptr);
    co_return tool_refusal(rule.missing);
}

}  // namespace norl
