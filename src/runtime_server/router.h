#pragma once
// Every request of the runtime API passes through here: the access checks
// on its head first (a program on this computer, talking to this child's own
// address, with no foreign browser origin and the access token), then, once
// its body is read, the route table.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime_server/api_state.h"
#include "runtime_server/http_exchange.h"

namespace norl {

// The 403 or 401 refusal for a request that fails the access checks; the
// body is not needed and should not be read before they pass.
std::optional<RuntimeReply> refuse_access(const ApiState& state, const PeerAddress& peer,
                                          const RuntimeRequest& request);

// The reply to a request that passed `refuse_access`; `blocking` is the
// pool for work that must not hold an HTTP worker.
boost::asio::awaitable<RuntimeReply> route_runtime_request(const ApiState& state, const RuntimeRequest& request,
                                                           boost::asio::any_io_executor blocking);

// The request target's path without query and trailing slashes.
std::string trimmed_route_path(std::string_view target);

}  // namespace norl
