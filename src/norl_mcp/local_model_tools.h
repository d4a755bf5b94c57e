#pragma once
// list_local_models, run_local_model and chat: the GGUF chat models of this
// computer, and one prompt to one of them through the local runtime. The run
// itself is a shared core that the hub's local answers use as well. One
// local run or model pull at a time: the core holds the state's run lock
// from its start to its end, also while the runtime starts.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "norl_mcp/mcp_state.h"
#include "norl_mcp/tool_dispatch.h"

namespace norl {

// How long a tool waits for the single-flight lock.
inline constexpr std::chrono::milliseconds kToolLockWait{2000};

// Waits at most `wait` for the single-flight lock.
boost::asio::awaitable<std::optional<Permits::Permit>> take_lock_within(std::shared_ptr<Permits> lock,
                                                                         std::chrono::milliseconds wait);

// A request to the core.
struct LocalAsk {
    std::chrono::milliseconds lock_wait{0};
    std::chrono::milliseconds time_limit{0};  // for the whole exchange with the runtime
    McpState state;
    std::string model_id;  // a library id
    std::string prompt;
    std::string client_token;  // checked again once the lock is held
    std::uint32_t token_limit = 0;
};

struct LocalAnswer {
    std::string text;  // exactly as the runtime returned it
    Json usage;        // null when the runtime sent none
};

// {"models": [{apiId, id, name, source}, ...]} in the runtime's order.
Json local_models_json(const std::vector<LocalModelInfo>& models);

// Reads the settings, the status and the library (files) on the pool.
boost::asio::awaitable<LocalRuntimeView> runtime_status(RuntimeContext runtime,
                                                        boost::asio::any_io_executor blocking);

bool find_model_by_id(const std::vector<LocalModelInfo>& models, const std::string& id);
std::optional<std::string> current_model_id(const LocalRuntimeView& view);

// The tools; `blocking` is the pool for file reads and the runtime's start.
boost::asio::awaitable<ToolOutcome> list_local_models_tool(McpState state, boost::asio::any_io_executor blocking);
// run_local_model and chat (`tool` names which): checks the arguments and
// the client, then runs the shared core. The arguments passed the shared
// checks.
boost::asio::awaitable<ToolOutcome> local_prompt_tool(McpState state, std::string tool, Json arguments,
                                                      std::string token, boost::asio::any_io_executor blocking);

// The shared core behind local_prompt_tool and the hub's local answers:
// makes sure the runtime serves the model (starting it when needed), sends
// the prompt as one user message and reads the answer. Abandoning the
// awaiting coroutine releases the lock and aborts the request to the child.
boost::asio::awaitable<Result<LocalAnswer>> run_local_model_tool(
    LocalAsk ask, boost::asio::any_io_executor blocking);

}  // namespace norl
