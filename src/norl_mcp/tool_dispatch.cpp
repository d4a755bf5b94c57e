/*
 * Checks and runs one tools/call. The arguments are checked against the tool table under the
 * current gates, and the caller's approval is read again. Then the handler of the matching row is
 * awaited with the call's state, name, arguments, token and blocking executor. A failed check or a
 * revoked caller gives a refusal Result carrying one sentence.
 */
#include "norl_mcp/tool_dispatch.h"

#include "norl_mcp/approved_clients.h"
#include "norl_mcp/tool_table.h"

namespace norl {
namespace {

constexpr const char* kArgumentsNotObject = "Tool arguments must be an object.";
constexpr const char* kUnknownTool = "Unknown tool.";
constexpr const char* kUnknownArgument = "Unknown tool argument.";
constexpr const char* kNoLongerApproved = "This client is no longer approved. Check Connect an agent in Norl.";

// This is a linear scan of the table. A tool whose gate is closed is reported as unknown, just
// like a misspelled name.
const ToolRow* offered_tool(std::string_view name, const ToolGates& gates) {
    for (const ToolRow& row : tool_table())
        if (row.name == name && tool_offered(row, gates)) return &row;
    return nullptr;
}

// Outside the coroutine: g++ 12 cannot keep a brace-initialised temporary in
// a coroutine frame.
boost::asio::awaitable<ToolOutcome> run_handler(const ToolRow& row, McpState state, std::string name, Json arguments,
                                                std::string token, boost::asio::any_io_executor blocking) {
    return row.handler(ToolCall{std::move(state), std::move(name), std::move(arguments), std::move(token),
                                std::move(blocking)});
}

}  // namespace

Result<void> check_tool_call(std::string_view name, const Json& arguments, const ToolGates& gates) {
    if (!arguments.is_object()) return fail(kArgumentsNotObject);
    const ToolRow* row = offered_tool(name, gates);
    if (row == nullptr) return fail(kUnknownTool);
    // The schema is built under the same gates, so keys such as taskType are accepted only while
    // the decision core is on.
    const Json allowed = tool_input_schema(*row, gates)["properties"];
    for (const auto& [key, value] : arguments.items())
        if (!allowed.contains(key)) return fail(kUnknownArgument);
    return {};
}

boost::asio::awaitable<bool> caller_still_approved(const ToolCall& call) {
    ClientStanding standing = co_await client_standing(call.state, call.token, call.blocking);
    co_return standing.approved;
}

boost::asio::awaitable<ToolOutcome> call_tool(McpState state, std::string name, Json arguments, std::string token,
                                              boost::asio::any_io_executor blocking) {
    const ToolGates gates = current_tool_gates();
    CO_TRY_VOID(check_tool_call(name, arguments, gates));
    // Approval needs the clients file, so it is read only after the stateless checks pass.
    if (!(co_await client_standing(state, token, blocking)).approved) co_return fail(kNoLongerApproved);
    // offered_tool cannot return null here, because check_tool_call just found this name under the
    // same gates value.
    const ToolRow& row = *offered_tool(name, gates);
    co_return co_await run_handler(row, std::move(state), std::move(name), std::move(arguments), std::move(token),
                                   std::move(blocking));
}

}  // namespace norl
