#pragma once
// The tools the MCP endpoint offers, from the tool table. Eight are always
// there; route_explain and ask_best follow the askBest release flag, their
// routing options the decision core, and report_outcome needs the route
// ledger as well.
#include "core/json.h"

namespace norl {

struct ToolGates {
    bool ask_best = false;
    bool decision_core = false;
    bool route_ledger = false;
};

// The flag and switches as they stand now.
ToolGates current_tool_gates();

// The eight tools offered always, in their order.
Json base_tool_list();

// The tool definitions for the given gates: 8, 10 or 11 entries.
Json list_tools(const ToolGates& gates);

}  // namespace norl
