#pragma once
// POST /v1/chat/completions (chat kind) and POST /v1/completions (text
// kind), once the router has let the request through: reads and checks the
// body, admits the request, hands its job to the scheduler and turns the
// reply events into one JSON body or a stream of server-sent events. Never
// fails: every outcome is a reply.
#include <boost/asio/awaitable.hpp>

#include "runtime_server/api_state.h"
#include "runtime_server/http_exchange.h"
#include "runtime_server/openai_request.h"

namespace norl {

boost::asio::awaitable<RuntimeReply> handle_completion(const ApiState& state, CompletionKind kind,
                                                       const RuntimeRequest& request);

}  // namespace norl
