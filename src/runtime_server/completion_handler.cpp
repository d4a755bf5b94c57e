#include "runtime_server/completion_handler.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "http_server/asio_names.h"
#include "runtime_server/api_replies.h"
#include "runtime_server/completion_chunks.h"
#include "runtime_server/reply_wait.h"

namespace norl {
namespace {

RuntimeReply stopped_without_reply() {
    return openai_error_reply({"The model stopped without a reply.", "engine_error", 500});
}

RuntimeReply engine_error_reply(const ReplyError& error) {
    return openai_error_reply({error.message, error.status == 400 ? "invalid_request_error" : "engine_error", error.status});
}

// The stream's body: the events of the first reply event, then one text per
// further event, sent as soon as each arrives. Dropping it (the client went
// away) drops the reply channel, and the scheduler lets go of the job.
class SseReplyStream final : public ReplyStream {
public:
    SseReplyStream(ReplyReceiver events, StreamState state, SseText first)
        : events_(std::move(events)), state_(std::move(state)), pending_(std::move(first.text)), last_(first.last) {}

    asio::awaitable<std::optional<std::string>> next() override {
        if (pending_) co_return std::exchange(pending_, std::nullopt);
        if (last_ || !events_) {
            events_.reset();
            co_return std::nullopt;
        }
        auto event = co_await next_reply_event(*events_);
        // Closed without an outcome: the stream simply ends, with no end line.
        if (!event) {
            events_.reset();
            co_return std::nullopt;
        }
        SseText sse = sse_event(state_, *event);
        last_ = sse.last;
        co_return std::move(sse.text);
    }

private:
    std::optional<ReplyReceiver> events_;
    StreamState state_;
    std::optional<std::string> pending_;
    bool last_ = false;
};

// Gathers the tokens until the job's outcome.
asio::awaitable<RuntimeReply> whole_reply(ReplyReceiver& events, const ReplyIdentity& identity) {
    std::string text;
    while (auto event = co_await next_reply_event(events)) {
        if (auto* token = std::get_if<ReplyToken>(&*event)) {
            text += token->text;
        } else if (auto* done = std::get_if<ReplyDone>(&*event)) {
            co_return json_reply(200, completion_body(identity, std::move(text), *done));
        } else {
            co_return engine_error_reply(std::get<ReplyError>(*event));
        }
    }
    co_return stopped_without_reply();
}

// The response head goes out only with the first event, which also covers
// the time a model takes to load.
asio::awaitable<RuntimeReply> streamed_reply(ReplyReceiver events, StreamState state) {
    auto first = co_await next_reply_event(events);
    if (!first) co_return stopped_without_reply();
    if (auto* error = std::get_if<ReplyError>(&*first)) co_return engine_error_reply(*error);
    SseText first_text = sse_event(state, *first);
    RuntimeReply reply;
    reply.status = 200;
    reply.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
    reply.stream = std::make_unique<SseReplyStream>(std::move(events), std::move(state), std::move(first_text));
    co_return reply;
}

// A request whose job the scheduler has taken.
struct HandedOver {
    ReplyReceiver events;
    StreamState stream;
    bool streamed = false;
};

// Everything before the wait: checks, admission and the hand-over. A reply
// here is the request's final answer.
std::variant<RuntimeReply, HandedOver> hand_over(const ApiState& state, CompletionKind kind,
                                                 const RuntimeRequest& request) {
    auto body = read_body_limited(request);
    if (!body) return openai_error_reply(body.error());
    auto parsed = read_completion_request(kind, *body);
    if (!parsed) return openai_error_reply(parsed.error());
    if (auto wrong_model = check_request_model(parsed->model, state.model_id)) return openai_error_reply(*wrong_model);
    auto admission = try_admit(state.shared);
    if (!admission) return server_busy_reply(*state.shared);

    auto [reply_sender, events] = new_reply_channel();
    GenerationParams& params = parsed->params;
    GenerationJob job{std::move(parsed->input),  std::move(params.stop),  params.token_limit(),
                      std::move(reply_sender), std::move(*admission), params.sampling()};
    if (!state.jobs.try_send(std::move(job))) {
        return openai_error_reply({"The local server is stopping.", "server_stopping", 503});
    }
    return HandedOver{std::move(events),
                      StreamState{new_reply_identity(kind, state.model_id), parsed->include_usage},
                      parsed->stream};
}

}  // namespace

asio::awaitable<RuntimeReply> handle_completion(const ApiState& state, CompletionKind kind,
                                                const RuntimeRequest& request) {
    auto handed = hand_over(state, kind, request);
    if (auto* reply = std::get_if<RuntimeReply>(&handed)) co_return std::move(*reply);
    auto& job = std::get<HandedOver>(handed);
    if (!job.streamed) co_return co_await whole_reply(job.events, job.stream.identity);
    co_return co_await streamed_reply(std::move(job.events), std::move(job.stream));
}

}  // namespace norl
