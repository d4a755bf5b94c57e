// Generation through the real runtime child: llama.cpp on small generated
// models, requests on the child's port, one JSON body or server-sent events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/json.h"
#include "eventually.h"
#include "raw_http_client.h"
#include "runtime_child_client.h"
#include "temp_dir.h"
#include "tiny_gguf.h"
#include "tiny_model_suite.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::body_of;
using testing::eventually;
using testing::error_body;
using testing::RawHttpConnection;
using testing::RawReply;
using testing::RuntimeChild;

// The two routes the tests post to. Chat requests carry a messages array and text completions a
// prompt; reply_text and chunk_texts read either reply shape.
constexpr const char* kChat = "/v1/chat/completions";
constexpr const char* kText = "/v1/completions";

// Greedy decoding of these random-weight models goes on until the budget is
// spent, so a large budget keeps a slot busy for a while.
const Json kLongChat = {{"messages", {{{"role", "user"}, {"content", "go on"}}}}, {"max_tokens", 30000}, {"temperature", 0}};

// Temperature 0 makes decoding greedy, so the same prompt and budget give the same text every
// time. The tests rely on that to compare whole, streamed, stopped and concurrent runs byte for
// byte.
Json text_request(const std::string& prompt, int max_tokens) {
    return {{"prompt", prompt}, {"max_tokens", max_tokens}, {"temperature", 0}};
}

// max_tokens is left out when not given, so the child's own limit applies.
// TokenBudgetsAndContextLimits depends on this to let a chat reply fill the slot.
Json chat_request(const std::string& content, std::optional<int> max_tokens = std::nullopt) {
    Json request = {{"messages", {{{"role", "user"}, {"content", content}}}}, {"temperature", 0}};
    if (max_tokens) request["max_tokens"] = *max_tokens;
    return request;
}

// The request is taken by value, so a const original stays untouched. Tests use this to derive
// streamed, stopped or option-carrying variants of one base request.
Json with(Json request, const std::string& key, Json value) {
    request[key] = std::move(value);
    return request;
}

// The events of a server-sent event body.
struct EventStream {
    // Every data payload other than [DONE] that parsed as JSON, in arrival order.
    std::vector<Json> chunks;
    bool done_line = false;  // "data: [DONE]" came last
    // Cleared by any event that does not start with "data: ", by any event after [DONE], or by a
    // payload that is not JSON. It starts true, so an empty body counts as well formed but has no
    // done_line.
    bool well_formed = true;
};

// Splits the body on blank lines. A last event without a trailing blank line is still taken,
// because npos takes the rest of the body. Example: "data: {\"a\":1}\n\ndata: [DONE]\n\n" gives
// one chunk, done_line true and well_formed true.
EventStream parse_events(const std::string& body) {
    EventStream stream;
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t end = body.find("\n\n", at);
        std::string event = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Steps past both newline bytes. At npos, at is set to the body's end, so this is the last
        // pass.
        at = end == std::string::npos ? body.size() : end + 2;
        // Nothing may follow [DONE]. A later event marks the stream malformed and is not parsed.
        if (!event.starts_with("data: ") || stream.done_line) {
            stream.well_formed = false;
            continue;
        }
        // 6 is the length of "data: ".
        std::string payload = event.substr(6);
        if (payload == "[DONE]") {
            stream.done_line = true;
            continue;
        }
        auto chunk = parse_json(payload);
        // Once false it stays false. A payload that fails to parse is dropped rather than kept as
        // a null chunk.
        stream.well_formed = stream.well_formed && chunk.has_value();
        if (chunk) stream.chunks.push_back(*chunk);
    }
    return stream;
}

// The text each chunk carries, in order (chat deltas or text pieces).
std::vector<std::string> chunk_texts(const EventStream& stream) {
    std::vector<std::string> texts;
    for (const Json& chunk : stream.chunks) {
        // Chunks with an empty choices array, such as the usage chunk, carry no text and are
        // skipped.
        if (chunk["choices"].empty()) continue;
        const Json& choice = chunk["choices"][0];
        // Chat chunks carry their text in delta.content. That key is absent in the role-only first
        // chunk and the closing empty delta, so it defaults to "". Text-completion chunks carry it
        // in text.
        const Json& text = choice.contains("delta") ? choice["delta"].value("content", Json("")) : choice["text"];
        texts.push_back(text.get<std::string>());
    }
    return texts;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
}

// Only the first choice is read. Chat replies keep the text in message.content and text
// completions in text.
std::string reply_text(const Json& body) {
    const Json& choice = body["choices"][0];
    return choice.contains("message") ? choice["message"]["content"].get<std::string>() : choice["text"].get<std::string>();
}

// Each test starts its own RuntimeChild from config(). dir_ is the runtime's scratch directory and
// lives as long as the test.
class Generation : public testing::TinyModelSuite {
protected:
    // Defaults of two slots and 256 tokens per slot. The context-fill and limit numbers in
    // TokenBudgetsAndContextLimits follow from these defaults.
    OrderedJson config(const fs::path& model, std::uint32_t slots = 2, std::uint32_t slot_ctx = 256) {
        OrderedJson config = testing::runtime_config(model, dir_.path());
        config["slots"] = slots;
        config["slotCtx"] = slot_ctx;
        return config;
    }

    // A non-200 reply fails the test but its body is still returned. Later expectations then
    // report on what came back.
    static Json ok_body(RuntimeChild& child, const char* route, const Json& request) {
        RawReply reply = child.post(route, dump_compact(request));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return body_of(reply);
    }

    // Forces stream on and checks the event-stream headers, the framing and the closing [DONE]
    // line before handing back the parsed chunks.
    static EventStream streamed(RuntimeChild& child, const char* route, Json request) {
        request["stream"] = true;
        RawReply reply = child.post(route, dump_compact(request));
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "text/event-stream");
        EXPECT_EQ(reply.header("cache-control"), "no-cache");
        EventStream stream = parse_events(reply.body);
        EXPECT_TRUE(stream.well_formed) << reply.body;
        EXPECT_TRUE(stream.done_line) << reply.body;
        return stream;
    }

    // The /slots report polled by the queue tests. It gives capacity, waiting, processing, served
    // and a per-slot list with generated_tokens.
    static Json slots(RuntimeChild& child) { return body_of(child.get("/slots")); }

    testing::TempDir dir_;
};

// Checks determinism two ways. A repeat of one request must give the text of its first run, and
// each request run alongside the other must give the text it gave alone.
TEST_F(Generation, GreedyRunsRepeatAloneAndNextToAnotherJob) {
    RuntimeChild child(config(chat_model()));
    const Json first = text_request("The quick brown fox", 24);
    const Json second = text_request("Once upon a time, far away", 24);
    const std::string first_alone = reply_text(ok_body(child, kText, first));
    const std::string second_alone = reply_text(ok_body(child, kText, second));
    EXPECT_FALSE(first_alone.empty());
    EXPECT_EQ(reply_text(ok_body(child, kText, first)), first_alone);

    // Both sent before either is read: the scheduler decodes them together.
    RawHttpConnection a(child.port()), b(child.port());
    // Both requests are written before either reply is read, so both are in flight at once. With
    // two slots they can share decoding, and the outputs must still match the lone runs.
    a.send(child.post_request(kText, dump_compact(first)));
    b.send(child.post_request(kText, dump_compact(second)));
    // Long timeouts, since the two decodes share the child.
    auto reply_a = a.read_reply(3min), reply_b = b.read_reply(3min);
    ASSERT_TRUE(reply_a && reply_b);
    EXPECT_EQ(reply_text(body_of(*reply_a)), first_alone);
    EXPECT_EQ(reply_text(body_of(*reply_b)), second_alone);
}

TEST_F(Generation, StreamedChatMatchesTheWholeReply) {
    RuntimeChild child(config(chat_model()));
    const Json request = chat_request("Tell me a story.", 12);
    const Json whole = ok_body(child, kChat, request);
    EXPECT_EQ(whole["object"], "chat.completion");
    EXPECT_EQ(whole["choices"][0]["finish_reason"], "length");

    // include_usage adds one last chunk with an empty choices array and the usage totals. These
    // must equal the usage of the whole reply to the same request.
    const EventStream stream = streamed(child, kChat, with(request, "stream_options", {{"include_usage", true}}));
    // At least a role chunk, a closing chunk and the usage chunk.
    ASSERT_GE(stream.chunks.size(), 3u);
    const Json& head = stream.chunks.front();
    EXPECT_TRUE(head["id"].get<std::string>().starts_with("chatcmpl-"));
    for (std::size_t i = 0; i < stream.chunks.size(); ++i) {
        const Json& chunk = stream.chunks[i];
        EXPECT_EQ(chunk["object"], "chat.completion.chunk");
        EXPECT_EQ(chunk["id"], head["id"]);
        EXPECT_EQ(chunk["created"], head["created"]);
        EXPECT_EQ(chunk["model"], "tiny-chat");
        // The last chunk is the usage one, with no choice to check.
        if (i + 1 == stream.chunks.size()) break;  // the usage chunk
        const Json& choice = chunk["choices"][0];
        // Only the first chunk names the role.
        EXPECT_EQ(choice["delta"].contains("role"), i == 0) << chunk;
        EXPECT_FALSE(choice.contains("logprobs"));
    }
    // The chunk before usage closes the choice with an empty delta and finish_reason length, since
    // greedy decoding spends the budget of 12.
    const Json& final_chunk = stream.chunks[stream.chunks.size() - 2];
    EXPECT_EQ(final_chunk["choices"][0]["delta"], Json::object());
    EXPECT_EQ(final_chunk["choices"][0]["finish_reason"], "length");
    const Json& usage = stream.chunks.back();
    EXPECT_EQ(usage["choices"], Json::array());
    EXPECT_EQ(usage["usage"], whole["usage"]);
    EXPECT_EQ(joined(chunk_texts(stream)), reply_text(whole));
}

TEST_F(Generation, StreamedTextCompletionHasNoRole) {
    RuntimeChild child(config(chat_model()));
    const Json request = text_request("The weather today", 6);
    const Json whole = ok_body(child, kText, request);
    EXPECT_EQ(whole["object"], "text_completion");
    const EventStream stream = streamed(child, kText, request);
    // At least one text chunk and the closing one.
    ASSERT_GE(stream.chunks.size(), 2u);
    for (const Json& chunk : stream.chunks) {
        EXPECT_EQ(chunk["object"], "text_completion");
        EXPECT_TRUE(chunk["id"].get<std::string>().starts_with("cmpl-"));
        EXPECT_EQ(chunk["choices"][0]["logprobs"], nullptr);
        EXPECT_FALSE(chunk["choices"][0].contains("delta"));
    }
    // The closing chunk carries empty text and the finish reason, so joining texts still equals
    // the whole reply.
    EXPECT_EQ(stream.chunks.back()["choices"][0]["text"], "");
    EXPECT_EQ(stream.chunks.back()["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(joined(chunk_texts(stream)), reply_text(whole));
}

TEST_F(Generation, StopStringAcrossTwoTokensCutsExactly) {
    RuntimeChild child(config(chat_model()));
    const Json request = text_request("Hello there, my friend", 24);
    // Each streamed chunk is one token's text.
    const std::vector<std::string> pieces = chunk_texts(streamed(child, kText, request));
    const std::string text = joined(pieces);

    // The end of one piece and the start of the next, found nowhere earlier.
    std::optional<std::string> stop;
    std::size_t cut = 0;
    // offset is where pieces[i] starts in text. It advances in the increment expression after each
    // pass, so it stays in step even when a pass is skipped by continue.
    for (std::size_t i = 0, offset = 0; i + 1 < pieces.size() && !stop; offset += pieces[i++].size()) {
        if (pieces[i].empty() || pieces[i + 1].empty()) continue;
        // Two bytes that straddle a token boundary: the last byte of piece i and the first of
        // piece i+1. Example: pieces "Hel" and "lo" give "ll" at offset 0 + 3 - 1 = 2.
        std::string candidate = pieces[i].substr(pieces[i].size() - 1) + pieces[i + 1].substr(0, 1);
        const std::size_t at = offset + pieces[i].size() - 1;
        // find must return exactly this position. That means the candidate occurs nowhere earlier,
        // so a stop on it cuts here. Both bytes must be ASCII so the cut never splits a multibyte
        // UTF-8 character. In the "Hello" example, find("ll") is 2, which matches.
        if (text.find(candidate) == at && static_cast<unsigned char>(candidate[0]) < 0x80 &&
            static_cast<unsigned char>(candidate[1]) < 0x80) {
            stop = candidate;
            cut = at;
        }
    }
    ASSERT_TRUE(stop) << "no usable token boundary in: " << text;

    // A single stop string. The reply must end just before it, with the stop itself left out, and
    // finish_reason must be stop.
    const Json stopped = ok_body(child, kText, with(request, "stop", *stop));
    EXPECT_EQ(reply_text(stopped), text.substr(0, cut));
    EXPECT_EQ(stopped["choices"][0]["finish_reason"], "stop");

    // The same stop in an array beside a string that never appears. Although the stop straddles
    // two chunks, the streamed text must be cut at the same byte.
    const EventStream stream = streamed(child, kText, with(request, "stop", Json::array({"unused", *stop})));
    EXPECT_EQ(joined(chunk_texts(stream)), text.substr(0, cut));
    EXPECT_EQ(stream.chunks.back()["choices"][0]["finish_reason"], "stop");
}

TEST_F(Generation, TokenBudgetsAndContextLimits) {
    RuntimeChild child(config(chat_model()));  // 256 tokens per slot
    // An explicit budget of 5 gives exactly 5 completion tokens.
    const Json five = ok_body(child, kText, text_request("Count with me", 5));
    EXPECT_EQ(five["usage"]["completion_tokens"], 5);
    EXPECT_EQ(five["choices"][0]["finish_reason"], "length");
    // Without max_tokens a text completion stops at 16 tokens, unlike chat below.
    const Json unlimited_text = ok_body(child, kText, {{"prompt", "Count with me"}, {"temperature", 0}});
    EXPECT_EQ(unlimited_text["usage"]["completion_tokens"], 16);

    // Without a limit a chat reply fills the slot's context.
    std::string long_message;
    // 30 repeats of a three-word phrase, enough for more than 60 prompt tokens.
    for (int i = 0; i < 30; ++i) long_message += "tell me more ";
    const Json filled = ok_body(child, kChat, chat_request(long_message));
    const int prompt_tokens = filled["usage"]["prompt_tokens"].get<int>();
    EXPECT_GT(prompt_tokens, 60);
    // Prompt and completion together take 255 of the slot's 256 tokens. Example: 70 prompt tokens
    // leave 185 completion tokens.
    EXPECT_EQ(filled["usage"]["completion_tokens"], 255 - prompt_tokens);
    EXPECT_EQ(filled["choices"][0]["finish_reason"], "length");

    std::string too_long;
    // 300 repeats of "word ", 1500 bytes, which is over every per-request limit below.
    for (int i = 0; i < 300; ++i) too_long += "word ";
    struct Case {
        const char* route;
        Json request;
        std::string prefix;
        std::string suffix;
    };
    // The allowed count in the message depends on the route and on whether max_tokens is given.
    // The prompt's own token count sits between the prefix and suffix.
    const Case cases[] = {
        {kText, {{"prompt", too_long}}, "The prompt is ", " tokens; this server allows 240 per request."},
        {kText, {{"prompt", too_long.substr(0, 800)}, {"max_tokens", 200}}, "The prompt is ",
         " tokens; this server allows 128 per request."},
        {kChat, chat_request(too_long), "The messages are ",
         " tokens; this server allows 240 per request. Send fewer or shorter messages."},
    };
    for (const Case& c : cases) {
        RawReply reply = child.post(c.route, dump_compact(c.request));
        EXPECT_EQ(reply.status, 400) << reply.body;
        const Json error = body_of(reply)["error"];
        EXPECT_EQ(error["code"], "invalid_request_error");
        EXPECT_EQ(error["type"], "invalid_request_error");
        const std::string message = error["message"];
        // Only the prefix and suffix are compared, because the token count between them depends on
        // tokenization.
        EXPECT_TRUE(message.starts_with(c.prefix) && message.ends_with(c.suffix)) << message;
    }
    EXPECT_EQ(slots(child)["capacity"], 10);
    // A refused request gives its place back just after its reply is written.
    EXPECT_TRUE(eventually([&] { return slots(child)["waiting"] == 0; }));
}

TEST_F(Generation, AClientThatLeavesFreesItsPlace) {
    // One slot with a 2048-token context. kLongChat then keeps the only slot busy long enough that
    // a second request must wait.
    RuntimeChild child(config(chat_model(), /*slots=*/1, /*slot_ctx=*/2048));
    // Waits up to 5s until nothing waits and processing equals active_after.
    auto place_freed = [&](std::uint64_t active_after) {
        // Event-driven: the place goes as soon as the scheduler's next cycle
        // sees the closed reply channel.
        return eventually([&] { return slots(child)["waiting"] == 0 && slots(child)["processing"] == active_after; }, 5s);
    };

    {  // Streamed: the reply head and some events have gone out.
        RawHttpConnection client(child.port());
        client.send(child.post_request(kChat, dump_compact(with(kLongChat, "stream", true))));
        // Closing only after more than two tokens were generated means the reply head and some
        // events had already been sent.
        ASSERT_TRUE(eventually([&] { return slots(child)["slots"][0]["generated_tokens"] > 2; }));
        client.close();
        EXPECT_TRUE(place_freed(0));
    }
    {  // Not streamed, running.
        RawHttpConnection running(child.port());
        running.send(child.post_request(kChat, dump_compact(kLongChat)));
        // The first request holds the only slot.
        ASSERT_TRUE(eventually([&] { return slots(child)["processing"] == 1; }));
        // Still waiting for the only slot.
        RawHttpConnection waiting(child.port());
        waiting.send(child.post_request(kChat, dump_compact(chat_request("hi", 4))));
        // The second request is now queued behind the running one.
        ASSERT_TRUE(eventually([&] { return slots(child)["waiting"] == 1; }));
        waiting.close();
        // Leaving while queued removes only that request. The running job keeps its slot, as the
        // next line checks.
        EXPECT_TRUE(eventually([&] { return slots(child)["waiting"] == 0; }, 5s));
        EXPECT_EQ(slots(child)["processing"], 1);
        running.close();
        EXPECT_TRUE(place_freed(0));
    }
    // None of them finished.
    EXPECT_EQ(slots(child)["served"], 0);
}

TEST_F(Generation, AFullWaitingLineAnswersBusyAtOnce) {
    OrderedJson small = config(chat_model(), /*slots=*/1, /*slot_ctx=*/2048);
    // A waiting line of length zero. Once the one slot is taken, a further request has nowhere to
    // wait.
    small["queue"] = 0;
    RuntimeChild child(small);
    RawHttpConnection running(child.port());
    running.send(child.post_request(kChat, dump_compact(kLongChat)));
    ASSERT_TRUE(eventually([&] { return slots(child)["processing"] == 1; }));

    // Answered at once with 503 and a one-second retry hint instead of being queued.
    RawReply busy = child.post(kChat, dump_compact(chat_request("hi", 4)));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("retry-after"), "1");
    EXPECT_EQ(busy.body, error_body("server_busy",
                                    "Every slot is busy and the waiting line is full. Try again shortly.", 503));
}

TEST_F(Generation, IdleUnloadThenReloadWithTheFileCheckedAgain) {
    const fs::path model = dir_ / "model.gguf";
    // A private copy, so the test can change and restore the file without touching the shared
    // model.
    fs::copy_file(chat_model(), model);
    const std::string original = testing::read_file(model);
    OrderedJson checked = config(model);
    // The child gets the file's expected SHA-256 and unloads after one idle second, so the next
    // request loads again and checks the file.
    checked["modelSha256"] = sha256_hex(original);
    checked["idleSecs"] = 1;
    RuntimeChild child(checked);
    auto health = [&] { return body_of(child.get("/health"))["status"].get<std::string>(); };

    const Json request = text_request("Say something", 4);
    const std::string first = reply_text(ok_body(child, kText, request));
    // health turns idle once the model has been unloaded.
    ASSERT_TRUE(eventually([&] { return health() == "idle"; }));

    // Changed while unloaded: refused, also for a stream, as plain JSON.
    testing::write_file(model, original.substr(0, original.size() - 1) + "x");
    // The file keeps its length, with only its last byte replaced, so only the content check
    // catches it. A stream request is refused before any event is sent, as one JSON body.
    RawReply refused = child.post(kText, dump_compact(with(request, "stream", true)));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("content-type"), "application/json");
    EXPECT_EQ(refused.body, error_body("engine_error",
                                       "The model could not load: The model file changed since it was added. Import "
                                       "or download it again before serving it.",
                                       503));
    EXPECT_EQ(health(), "error");

    // Restored: loads again and answers as before.
    testing::write_file(model, original);
    // With the original bytes back, the model loads again. Greedy decoding gives the same text as
    // before the unload.
    EXPECT_EQ(reply_text(ok_body(child, kText, request)), first);
    EXPECT_EQ(health(), "ok");
}

TEST_F(Generation, EveryOneOfManyConcurrentRequestsIsAnswered) {
    RuntimeChild child(config(chat_model()));
    // One raw request string, reused by every client thread.
    const std::string request = child.post_request(kText, dump_compact(text_request("Hi", 1)));
    // The model is loaded before the threads start, so their requests do not race the first load.
    ASSERT_EQ(child.post(kText, dump_compact(text_request("Hi", 1))).status, 200);  // loads the model
    std::atomic<int> answered = 0;
    std::vector<std::thread> clients;
    // Four threads each send 100 requests one after another on fresh connections: 400 in all, with
    // four in flight against two slots.
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                auto reply = testing::raw_exchange(child.port(), request, 3min);
                // Only 200 replies count. A failed exchange or any other status leaves the total
                // short of 400.
                if (reply && reply->status == 200) ++answered;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered, 400);
}

TEST_F(Generation, AModelWithoutChatTemplateServesTextOnly) {
    RuntimeChild child(config(plain_model()));
    // A model without a chat template gets 400 on the chat route, while the text route on the same
    // model serves normally.
    RawReply chat = child.post(kChat, dump_compact(chat_request("hi", 4)));
    EXPECT_EQ(chat.status, 400);
    EXPECT_EQ(chat.body, error_body("invalid_request_error",
                                    "This model has no chat template (chat template not found - returned null "
                                    "pointer). Use /v1/completions instead.",
                                    400));
    EXPECT_EQ(ok_body(child, kText, text_request("hi", 4))["usage"]["completion_tokens"], 4);
}

}  // namespace
}  // namespace norl
