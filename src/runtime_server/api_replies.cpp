/*
 * Builds the HTTP replies of the runtime API. Every reply goes through json_reply, which gives
 * compact JSON marked not cacheable. Failures become ApiError values and then OpenAI-style error
 * objects. The health, slots and busy replies read the counters in RuntimeShared, and the models
 * list comes from ApiState.
 */
#include "runtime_server/api_replies.h"

#include <algorithm>

namespace norl {
namespace {

// a - b, or 0 when b is larger.
std::uint32_t less_or_zero(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

Json model_entry(const std::string& name) {
    return Json{{"created", 0}, {"id", name}, {"object", "model"}, {"owned_by", "quillmere"}};
}

}  // namespace

RuntimeReply json_reply(std::uint16_t status, const Json& value) {
    RuntimeReply reply;
    reply.status = status;
    reply.headers = {{"content-type", "application/json"}, {"cache-control", "no-store"}};
    reply.body = dump_compact(value);
    return reply;
}

RuntimeReply openai_error_reply(const ApiError& error) {
    // A status outside 100..999 falls back to 500. The type follows the final status: 413 and 404
    // give "invalid_request_error", while 500 and 503 give "server_error".
    const std::uint16_t status = error.status >= 100 && error.status <= 999 ? error.status : 500;
    Json body{{"error",
               {{"code", error.code},
                {"message", error.message},
                {"type", status < 500 ? "invalid_request_error" : "server_error"}}}};
    return json_reply(status, body);
}

std::expected<std::string_view, ApiError> read_body_limited(const RuntimeRequest& request) {
    // An absent body is taken as one over the limit, and the request gets 413.
    if (!request.body) return std::unexpected(ApiError{"The request body is larger than 4 MB.", "body_too_large", 413});
    return std::string_view(*request.body);
}

std::optional<ApiError> check_request_model(const std::optional<std::string>& requested, std::string_view served) {
    // Passes when no model is named or when the name matches exactly. The match is case-sensitive.
    if (!requested || *requested == served) return std::nullopt;
    const std::string name(served);
    return ApiError{"This server runs " + name + ", not " + *requested + ". Use model \"" + name + "\".",
                    "model_not_found", 404};
}

RuntimeReply server_busy_reply(const RuntimeShared& shared) {
    const std::uint64_t average_ms = shared.average_job_ms.load();
    // The average job time is rounded up to whole seconds and kept within 1..30. For example, 2300
    // ms gives 2 + 1 = 3, 0 ms gives 1, and 45000 ms gives 30.
    const std::uint64_t seconds = std::clamp<std::uint64_t>(average_ms / 1000 + (average_ms % 1000 != 0), 1, 30);
    auto reply = openai_error_reply(
        {"Every slot is busy and the waiting line is full. Try again shortly.", "server_busy", 503});
    reply.headers.push_back({"retry-after", std::to_string(seconds)});
    return reply;
}

RuntimeReply health_reply(const RuntimeShared& shared) {
    const ModelState state = shared.state.load();
    const std::uint32_t processing = shared.processing.load();
    // The counters are loaded one at a time, so processing can exceed slots for a moment.
    // less_or_zero keeps slots_idle from wrapping below zero.
    Json body{{"error", text_or_null(shared.reported_error())},
              {"slots_idle", less_or_zero(shared.slots.load(), processing)},
              {"slots_processing", processing},
              {"status", model_state_name(state)}};
    // Only loading and error answer 503. Any other state answers 200, even when an error text is
    // reported.
    const bool unavailable = state == ModelState::loading || state == ModelState::error;
    return json_reply(unavailable ? 503 : 200, body);
}

RuntimeReply slots_reply(const RuntimeShared& shared) {
    Json slots = Json::array();
    for (const auto& slot : shared.slot_list()) {
        slots.push_back({{"busy", slot.busy},
                         {"generated_tokens", slot.generated_tokens},
                         {"id", slot.id},
                         {"prompt_tokens", slot.prompt_tokens}});
    }
    const std::uint32_t processing = shared.processing.load();
    Json body{{"capacity", shared.capacity.load()},
              {"processing", processing},
              {"served", shared.served.load()},
              {"slots", std::move(slots)},
              {"state", shared.state_name()},
              {"tokens_generated", shared.tokens_generated.load()},
              {"waiting", less_or_zero(shared.active.load(), processing)}};
    return json_reply(200, body);
}

RuntimeReply models_reply(const ApiState& state) {
    // The served chat model is always listed first, and the embedding model follows only when one
    // is set.
    Json data = Json::array({model_entry(state.model_id)});
    if (state.embedding_model) data.push_back(model_entry(*state.embedding_model));
    return json_reply(200, Json{{"data", std::move(data)}, {"object", "list"}});
}

}  // namespace norl
