#pragma once
// `tools/call`: the checks every tool shares, then the tool itself. A tool
// answers with a value or with one refusal sentence, never with a JSON-RPC
// error.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "norl_mcp/mcp_state.h"
#include "norl_mcp/tool_list.h"

namespace norl {

// A tool's refusal is an `Error`: its sentence is what the agent reads.
using ToolOutcome = Result<Json>;

// One call that passed the shared checks, as its handler gets it. Blocking
// work (file reads, the runtime's start) runs on `blocking`.
struct ToolCall {
    McpState state;
    std::string name;
    Json arguments;
    std::string token;
    boost::asio::any_io_executor blocking;
};

using ToolHandler = boost::asio::awaitable<ToolOutcome> (*)(ToolCall call);

// Whether the caller is still approved, by the clients file as it is now
// (read on the blocking pool).
boost::asio::awaitable<bool> caller_still_approved(const ToolCall& call);

// The checks that need no state, in order: the arguments are an object, the
// tool exists and is offered under the gates, every argument key is a
// property of the tool's input schema under the gates.
Result<void> check_tool_call(std::string_view name, const Json& arguments, const ToolGates& gates);

// The checks above under the current gates, then the caller's approval,
// then the tool's handler.
boost::asio::awaitable<ToolOutcome> call_tool(McpState state, std::string name, Json arguments, std::string token,
                                              boost::asio::any_io_executor blocking);

}  // namespace norl
