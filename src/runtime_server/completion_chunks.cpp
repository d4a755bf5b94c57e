/*
 * Turns a job's reply events into OpenAI-style output, either one JSON body or server-sent event
 * text. new_reply_identity fixes the id, time and model once per request, and every body or chunk
 * wraps its choices with that identity. sse_event drives a stream through StreamState: the first
 * chat chunk carries the assistant role, and the finishing event adds the optional usage chunk and
 * the "[DONE]" line.
 */
#include "runtime_server/completion_chunks.h"

#include "core/ids.h"
#include "core/time_text.h"
#include "platform/process_info.h"

namespace norl {
namespace {

constexpr std::string_view kDoneLine = "data: [DONE]\n\n";

const char* finish_name(FinishReason reason) { return reason == FinishReason::stop ? "stop" : "length"; }

// With no finish reason yet, the value is written as JSON null, which every chunk before the last
// needs.
Json finish_json(std::optional<FinishReason> finish) { return finish ? Json(finish_name(*finish)) : Json(nullptr); }

bool is_chat(const ReplyIdentity& identity) { return identity.kind == CompletionKind::chat; }

const char* chunk_object(const ReplyIdentity& identity) {
    return is_chat(identity) ? "chat.completion.chunk" : "text_completion";
}

// The choices array is passed in whole, so the usage chunk can pass an empty one.
Json with_identity(const ReplyIdentity& identity, Json choices, const char* object) {
    return Json{{"choices", std::move(choices)},
                {"created", identity.created},
                {"id", identity.id},
                {"model", identity.model},
                {"object", object}};
}

std::string data_line(const Json& value) { return "data: " + dump_compact(value) + "\n\n"; }

}  // namespace

ReplyIdentity new_reply_identity(CompletionKind kind, std::string model) {
    const char* prefix = kind == CompletionKind::chat ? "chatcmpl-" : "cmpl-";
    return ReplyIdentity{kind, prefix + unique_id(current_process_id()), now_unix_seconds(), std::move(model)};
}

Json usage_json(std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
    // The counts are widened to 64 bits before adding, so they cannot wrap: 4000000000 +
    // 1000000000 gives 5000000000.
    return Json{{"completion_tokens", completion_tokens},
                {"prompt_tokens", prompt_tokens},
                {"total_tokens", std::uint64_t{prompt_tokens} + completion_tokens}};
}

Json completion_body(const ReplyIdentity& identity, std::string text, const ReplyDone& done) {
    Json choice = is_chat(identity)
                      ? Json{{"finish_reason", finish_name(done.finish)},
                             {"index", 0},
                             {"message", {{"content", std::move(text)}, {"role", "assistant"}}}}
                      : Json{{"finish_reason", finish_name(done.finish)},
                             {"index", 0},
                             {"logprobs", nullptr},
                             {"text", std::move(text)}};
    Json body = with_identity(identity, Json::array({std::move(choice)}),
                              is_chat(identity) ? "chat.completion" : "text_completion");
    body["usage"] = usage_json(done.prompt_tokens, done.completion_tokens);
    return body;
}

std::string completion_chunk(const ReplyIdentity& identity, std::optional<std::string_view> text, bool with_role,
                             std::optional<FinishReason> finish) {
    Json choice;
    if (is_chat(identity)) {
        // The delta starts as an empty object, so a chat chunk with neither role nor text still
        // sends "delta":{}, as a finishing chunk after tokens does.
        Json delta = Json::object();
        if (with_role) delta["role"] = "assistant";
        if (text) delta["content"] = *text;
        choice = Json{{"delta", std::move(delta)}, {"finish_reason", finish_json(finish)}, {"index", 0}};
    } else {
        // A text completion always has a text field; a missing piece is sent as an empty string.
        choice = Json{{"finish_reason", finish_json(finish)},
                      {"index", 0},
                      {"logprobs", nullptr},
                      {"text", text.value_or("")}};
    }
    return data_line(with_identity(identity, Json::array({std::move(choice)}), chunk_object(identity)));
}

SseText sse_event(StreamState& state, const ReplyEvent& event) {
    // This is computed before either branch sets first_chunk_sent, so the first chunk of a chat
    // stream, whether a token or the finish, carries the role.
    const bool with_role = is_chat(state.identity) && !state.first_chunk_sent;
    if (const auto* token = std::get_if<ReplyToken>(&event)) {
        state.first_chunk_sent = true;
        return {completion_chunk(state.identity, token->text, with_role, std::nullopt), false};
    }
    if (const auto* done = std::get_if<ReplyDone>(&event)) {
        state.first_chunk_sent = true;
        std::string text = completion_chunk(state.identity, std::nullopt, with_role, done->finish);
        // The usage chunk has an empty choices array and comes after the finish chunk but before
        // [DONE].
        if (state.include_usage) {
            Json usage = with_identity(state.identity, Json::array(), chunk_object(state.identity));
            usage["usage"] = usage_json(done->prompt_tokens, done->completion_tokens);
            text += data_line(usage);
        }
        text += kDoneLine;
        return {std::move(text), true};
    }
    // Any other event is a ReplyError: its message goes out in an error chunk followed by [DONE],
    // and no finish chunk is sent.
    const auto& error = std::get<ReplyError>(event);
    Json chunk{{"error", {{"message", error.message}, {"type", "server_error"}}}};
    return {data_line(chunk) + std::string(kDoneLine), true};
}

}  // namespace norl
