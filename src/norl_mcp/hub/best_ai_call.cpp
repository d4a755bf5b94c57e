/*
 * Reads the question arguments, confirms the client is still approved, reads the local runtime's
 * state and the routing options, then has choose_best_ai pick the AI and returns all of it as one
 * BestAiCall.
 */
#include "norl_mcp/hub/best_ai_call.h"

#include <utility>

#include "norl_mcp/local_model_tools.h"

namespace norl {

boost::asio::awaitable<Result<BestAiCall>> start_best_ai_call(ToolCall call) {
    CO_TRY(QuestionArgs question, read_question_args(call.arguments));
    std::optional<Client> client = (co_await client_standing(call.state, call.token, call.blocking)).client;
    if (!client) co_return fail(kClientNoLongerApproved);
    LocalRuntimeView view = co_await runtime_status(call.state.runtime, call.blocking);
    CO_TRY(const Options options, read_route_options(call.arguments));
    // The choice uses the same view that is stored in the result, so later steps see the runtime
    // as it was at choice time.
    RouteChoice choice =
        choose_best_ai(*call.state.hub, view, question.question, question.is_private, client->name, options);
    co_return BestAiCall{.question = std::move(question),
                         .client = std::move(*client),
                         .options = options,
                         .view = std::move(view),
                         .choice = std::move(choice)};
}

}  // namespace norl
