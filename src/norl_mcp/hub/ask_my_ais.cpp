#include "norl_mcp/hub/ask_my_ais.h"

#include "norl_mcp/approved_clients.h"
#include "norl_mcp/hub/hub_state.h"
#include "norl_mcp/hub/question_args.h"

namespace norl {
namespace {

constexpr const char* kBadIncludeSelf = "include_self must be true or false.";
constexpr const char* kOpenNorlApp =
    "Open the Norl app, then try again. Your connected AIs answer only while Norl is open, so you can see and allow "
    "each request.";

// The argument checks, in their order; none when all pass.
std::optional<ToolRefusal> check_ask_arguments(const Json& arguments) {
    if (auto question = read_question(arguments); !question) return std::move(question).error();
    auto include_self = arguments.find("include_self");
    if (include_self != arguments.end() && !include_self->is_boolean()) return ToolRefusal{kBadIncludeSelf};
    auto ais = arguments.find("ais");
    if (ais == arguments.end()) return std::nullopt;
    if (auto ids = collect_ai_ids(*ais); !ids) return std::move(ids).error();
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<ToolOutcome> ask_my_ais_tool(ToolCall call) {
    if (auto refusal = check_ask_arguments(call.arguments)) co_return std::unexpected(std::move(*refusal));
    if (!find_client_by_token(call.state.data_dir, call.token)) co_return tool_refusal(kClientNoLongerApproved);
    // Nothing in this program fills the link slot: without the link no
    // question may leave this computer, whatever the AIs asked for.
    co_return tool_refusal(kOpenNorlApp);
}

}  // namespace norl
