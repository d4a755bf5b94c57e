#pragma once
// The OpenAI-style shapes of a completion's answer: one JSON body, or a
// stream of server-sent events ("data: " + JSON + "\n\n", then
// "data: [DONE]\n\n").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "runtime_server/generation_job.h"
#include "runtime_server/openai_request.h"

namespace norl {

// Fixed once per request, when its job has been handed over.
struct ReplyIdentity {
    CompletionKind kind = CompletionKind::chat;
    std::string id;  // "chatcmpl-..." or "cmpl-..."
    std::uint64_t created = 0;
    std::string model;
};

ReplyIdentity new_reply_identity(CompletionKind kind, std::string model);

// {"completion_tokens":C,"prompt_tokens":P,"total_tokens":P+C}
Json usage_json(std::uint32_t prompt_tokens, std::uint32_t completion_tokens);

// The whole answer as one body: "chat.completion" or "text_completion".
Json completion_body(const ReplyIdentity& identity, std::string text, const ReplyDone& done);

// One "data: ...\n\n" event of the stream.
std::string completion_chunk(const ReplyIdentity& identity, std::optional<std::string_view> text, bool with_role,
                             std::optional<FinishReason> finish);

struct StreamState {
    ReplyIdentity identity;
    bool include_usage = false;
    bool first_chunk_sent = false;
};

struct SseText {
    std::string text;  // one or more events
    bool last = false;  // the stream ends after it
};

// The events for one reply event; Done and Error end the stream.
SseText sse_event(StreamState& state, const ReplyEvent& event);

}  // namespace norl
