// The completion endpoints answered with one JSON body. Streamed replies
// (server-sent events) come with the full completions handler, which
// replaces this file; until then a streaming request gets the same single
// body.
#include <boost/asio/awaitable.hpp>

#include "core/ids.h"
#include "core/time_text.h"
#include "runtime_server/api_replies.h"
#include "runtime_server/completion_handler.h"
#include "runtime_server/reply_wait.h"

namespace norl {
namespace {

Json usage_json(std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
    return Json{{"completion_tokens", completion_tokens},
                {"prompt_tokens", prompt_tokens},
                {"total_tokens", static_cast<std::uint32_t>(prompt_tokens + completion_tokens)}};
}

// Fixed once the job has been handed over.
struct ReplyIdentity {
    std::string id;
    std::uint64_t created = 0;
};

Json completion_body(CompletionKind kind, const ApiState& state, const ReplyIdentity& identity,
                     const std::string& text, const ReplyDone& done) {
    const bool chat = kind == CompletionKind::chat;
    Json choice{{"finish_reason", done.finish == FinishReason::stop ? "stop" : "length"}, {"index", 0}};
    // A chat answer carries the text under message with role assistant; a text completion carries
    // it directly, next to a null logprobs.
    if (chat) {
        choice["message"] = {{"content", text}, {"role", "assistant"}};
    } else {
        choice["logprobs"] = nullptr;
        choice["text"] = text;
    }
    // The model named here is always the served model_id, since check_request_model lets through
    // only an absent name or an identical one.
    return Json{{"choices", Json::array({std::move(choice)})},
                {"created", identity.created},
                {"id", identity.id},
                {"model", state.model_id},
                {"object", chat ? "chat.completion" : "text_completion"},
                {"usage", usage_json(done.prompt_tokens, done.completion_tokens)}};
}

}  // namespace

boost::asio::awaitable<RuntimeReply> handle_completion(const ApiState& state, CompletionKind kind,
                                                       const RuntimeRequest& request) {
    // Each check answers at once, in order: body size, parsing, model name, then admission. A
    // request refused here never reaches the scheduler.
    auto body = read_body_limited(request);
    if (!body) co_return openai_error_reply(body.error());
    auto completion = read_completion_request(kind, *body);
    if (!completion) co_return openai_error_reply(completion.error());
    if (auto wrong_model = check_request_model(completion->model, state.model_id))
        co_return openai_error_reply(*wrong_model);
    // Admission is sought only after every check has passed, so a malformed or wrong-model request
    // gets its own error rather than a busy reply.
    auto admission = try_admit(state.shared);
    if (!admission) co_return server_busy_reply(*state.shared);

    auto [reply_sender, events] = new_reply_channel();
    auto& params = completion->params;
    GenerationJob job{std::move(completion->input), std::move(params.stop), params.token_limit(),
                      std::move(reply_sender),      std::move(*admission), params.sampling()};
    // try_send fails when the channel is full or the scheduler's receiver is gone. The job, with
    // its reply sender and admission, is then destroyed and the client gets 503.
    if (!state.jobs.try_send(std::move(job)))
        co_return openai_error_reply({"The local server is stopping.", "server_stopping", 503});
    // The id and creation time are fixed only after the hand-over, so a refused request never gets
    // one.
    const ReplyIdentity identity{std::string(kind == CompletionKind::chat ? "chatcmpl-" : "cmpl-") + unique_id(),
                                 now_unix_seconds()};

    std::string text;
    // Token texts are appended in arrival order; the first Done or Error event ends the loop with
    // a reply.
    while (auto event = co_await next_reply_event(events)) {
        if (auto* token = std::get_if<ReplyToken>(&*event)) {
            text += token->text;
        } else if (auto* done = std::get_if<ReplyDone>(&*event)) {
            co_return json_reply(200, completion_body(kind, state, identity, text, *done));
        } else {
            const auto& failure = std::get<ReplyError>(*event);
            // An engine error with status 400 gets the code "invalid_request_error", and any other
            // status gets "engine_error"; the status itself is passed on.
            co_return openai_error_reply(
                {failure.message, failure.status == 400 ? "invalid_request_error" : "engine_error", failure.status});
        }
    }
    // This is reached when next_reply_event yields nothing before any Done or Error, that is, when
    // the reply channel ended without an outcome.
    co_return openai_error_reply({"The model stopped without a reply.", "engine_error", 500});
}

}  // namespace norl
