#pragma once
// Every tool of the MCP endpoint is one row of one table: its name, when it
// is offered, its definition for tools/list and what answers a call to it.
// tools/list, the argument key check and tools/call all read the table, so a
// new tool is a new row here and its handler in a file of its own.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "norl_mcp/tool_dispatch.h"
#include "norl_mcp/tool_list.h"

namespace norl {

// When a tool is offered: always, with the askBest release flag, or with
// askBest, the decision core and the route ledger together.
enum class ToolGate { always, ask_best, report_outcome };

struct ToolHints {
    bool read_only;
    bool open_world;
};

struct ToolRow {
    std::string_view name;
    ToolGate gate;
    std::string description;
    Json properties;  // of the input schema; also the only argument keys accepted
    std::vector<std::string_view> required;
    ToolHints hints;
    bool routing_options;  // takes the routing options while the decision core is on
    ToolHandler handler;
};

// The sentences of the descriptions that quote a number kept elsewhere,
// built from it.
extern const std::string kRunLocalLimitText;      // run_local_model: the local runs' limit
extern const std::string kAskLimitsText;          // ask_my_ais: the limits of questions to the user's AIs
extern const std::string kLocalAnswersLimitText;  // ask_best: the local runs' limit
extern const std::string kCompareText;            // ask_compare: how many AIs it asks

// In the order tools/list gives them.
const std::vector<ToolRow>& tool_table();

bool tool_offered(const ToolRow& row, const ToolGates& gates);

// The row's input schema under the gates: its properties, the routing
// options while they apply, the required keys and no other properties.
Json tool_input_schema(const ToolRow& row, const ToolGates& gates);

// The definition tools/list gives: name, description, input schema and
// annotations.
Json tool_definition(const ToolRow& row, const ToolGates& gates);

}  // namespace norl
