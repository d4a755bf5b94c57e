#pragma once
// The start that ask_best and route_explain share: the question, the client
// that asks, its routing options and the choice of the AI that would answer.
#include <boost/asio/awaitable.hpp>
#include <expected>

#include "norl_mcp/approved_clients.h"
#include "norl_mcp/hub/choose_best_ai.h"
#include "norl_mcp/hub/question_args.h"
#include "norl_mcp/route/route_options.h"
#include "norl_mcp/tool_dispatch.h"
#include "runtime_parent/runtime_parent.h"

namespace norl {

struct BestAiCall {
    QuestionArgs question;
    Client client;
    Options options;
    LocalRuntimeView view;  // read once, before the choice
    RouteChoice choice;
};

// Refuses, in this order, a bad question or private flag, a client that is
// no longer approved and bad routing options.
boost::asio::awaitable<Result<BestAiCall>> start_best_ai_call(ToolCall call);

}  // namespace norl
