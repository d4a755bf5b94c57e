#pragma once
// The replies every handler of the runtime API shares: JSON with fixed
// headers, the OpenAI-style error body, the busy refusal, and the small
// read-only endpoints.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "runtime_server/api_error.h"
#include "runtime_server/api_state.h"
#include "runtime_server/http_exchange.h"
#include "runtime_server/runtime_shared.h"

namespace norl {

// Compact JSON (keys sorted) with content-type application/json and
// cache-control no-store.
RuntimeReply json_reply(std::uint16_t status, const Json& value);

// {"error":{"code","message","type"}}; type "invalid_request_error" below
// 500, else "server_error". A status outside 100..999 is sent as 500.
RuntimeReply openai_error_reply(const ApiError& error);

// The request body, or 413 when it was over the limit or unreadable.
std::expected<std::string_view, ApiError> read_body_limited(const RuntimeRequest& request);

// Passes when no model was asked for or the name matches byte for byte.
std::optional<ApiError> check_request_model(const std::optional<std::string>& requested, std::string_view served);

// 503 "server_busy" with a retry-after of the average job time, 1..30 s.
RuntimeReply server_busy_reply(const RuntimeShared& shared);

RuntimeReply health_reply(const RuntimeShared& shared);
RuntimeReply slots_reply(const RuntimeShared& shared);
RuntimeReply models_reply(const ApiState& state);

}  // namespace norl
