/*
 * Turns the tool table into the tools/list array. Only rows whose gate is open are kept, and each
 * is given its gated input schema.
 */
#include "norl_mcp/tool_list.h"

#include "model_gateway/automode/switches.h"
#include "norl_mcp/tool_table.h"
#include "release_flags.h"

namespace norl {

ToolGates current_tool_gates() {
    return ToolGates{.ask_best = ask_best_enabled(),
                     .decision_core = decision_core_enabled(),
                     .route_ledger = route_ledger_enabled()};
}

// Default gates are all false, so only rows with the always gate appear.
Json base_tool_list() { return list_tools(ToolGates{}); }

Json list_tools(const ToolGates& gates) {
    Json tools = Json::array();
    for (const ToolRow& row : tool_table())
        if (tool_offered(row, gates)) tools.push_back(tool_definition(row, gates));
    return tools;
}

}  // namespace norl
