#include "norl_mcp/hub/best_ai_call.h"

#include <utility>

#include "norl_mcp/async_tasks.h"

namespace norl {

boost::asio::awaitable<std::expected<BestAiCall, ToolRefusal>> start_best_ai_call(ToolCall call) {
    auto question = read_question_args(call.arguments);
    if (!question) co_return std::unexpected(std::move(question).error());
    // The client file and the runtime's state are read on the pool.
    auto read_files = [state = call.state, token = call.token] {
        return std::pair{find_client_by_token(state.data_dir, token), local_runtime_status(state.runtime)};
    };
    auto [client, view] = co_await run_blocking(call.blocking, read_files);
    if (!client) co_return std::unexpected(ToolRefusal{kClientNoLongerApproved});
    auto options = read_route_options(call.arguments);
    if (!options) co_return std::unexpected(ToolRefusal{std::move(options).error().message});
    RouteChoice choice =
        choose_best_ai(*call.state.hub, view, question->question, question->is_private, client->name, *options);
    co_return BestAiCall{.question = std::move(*question),
                         .client = std::move(*client),
                         .options = *options,
                         .view = std::move(view),
                         .choice = std::move(choice)};
}

}  // namespace norl
