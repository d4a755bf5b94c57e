/*
 * Tests turning completion results into Server-Sent Events chunks and whole reply bodies, in the
 * chat and text-completion shapes. A StreamState carries the reply identity and usage flag across
 * sse_event calls. Only the first chat chunk carries the role. A done or error event is marked
 * last, and its text ends with the [DONE] line.
 */
#include <gtest/gtest.h>

#include "runtime_server/completion_chunks.h"

namespace norl {
namespace {

// A fixed identity (kind, id, created, model) keeps the expected texts exact.
const ReplyIdentity kChat{CompletionKind::chat, "chatcmpl-1-2-3", 1700000000, "tiny"};
const ReplyIdentity kText{CompletionKind::text, "cmpl-1-2-3", 1700000000, "tiny"};

// Builds an expected chat chunk: compact JSON with sorted keys, ending in a blank line. The delta
// and finish arguments are inserted as raw JSON.
std::string chat_chunk(const std::string& delta, const std::string& finish) {
    return "data: {\"choices\":[{\"delta\":" + delta + ",\"finish_reason\":" + finish +
           ",\"index\":0}],\"created\":1700000000,\"id\":\"chatcmpl-1-2-3\",\"model\":\"tiny\",\"object\":"
           "\"chat.completion.chunk\"}\n\n";
}

// The text is inserted unescaped, so a caller must pass it already escaped as JSON.
std::string text_chunk(const std::string& text, const std::string& finish) {
    return "data: {\"choices\":[{\"finish_reason\":" + finish + ",\"index\":0,\"logprobs\":null,\"text\":\"" + text +
           "\"}],\"created\":1700000000,\"id\":\"cmpl-1-2-3\",\"model\":\"tiny\",\"object\":\"text_completion\"}\n\n";
}

TEST(CompletionChunks, ChatStreamWithRoleFirstThenUsageAndEnd) {
    // With usage asked for, the end adds a chunk with empty choices and the counts: total 7 = 5
    // prompt + 2 completion.
    StreamState state{kChat, /*include_usage=*/true};
    SseText first = sse_event(state, ReplyToken{"H"});
    EXPECT_EQ(first.text, chat_chunk(R"({"content":"H","role":"assistant"})", "null"));
    EXPECT_FALSE(first.last);
    EXPECT_EQ(sse_event(state, ReplyToken{"i"}).text, chat_chunk(R"({"content":"i"})", "null"));
    // The done event's numbers are prompt then completion tokens, as the usage chunk shows.
    SseText end = sse_event(state, ReplyDone{FinishReason::stop, 5, 2});
    EXPECT_TRUE(end.last);
    EXPECT_EQ(end.text, chat_chunk("{}", "\"stop\"") +
                            "data: {\"choices\":[],\"created\":1700000000,\"id\":\"chatcmpl-1-2-3\",\"model\":\"tiny\","
                            "\"object\":\"chat.completion.chunk\",\"usage\":{\"completion_tokens\":2,"
                            "\"prompt_tokens\":5,\"total_tokens\":7}}\n\n"
                            "data: [DONE]\n\n");
}

TEST(CompletionChunks, StreamEndingAtOnceCarriesTheRole) {
    StreamState state{kChat, false};
    // Ending before any token still sends the role once, inside the final chunk; no usage chunk
    // follows because it was not asked for.
    EXPECT_EQ(sse_event(state, ReplyDone{FinishReason::length, 5, 0}).text,
              chat_chunk(R"({"role":"assistant"})", "\"length\"") + "data: [DONE]\n\n");
}

TEST(CompletionChunks, TextStreamHasNoRoleAndAnEmptyFinalText) {
    StreamState state{kText, false};
    // The quote in the token is escaped in the chunk text.
    EXPECT_EQ(sse_event(state, ReplyToken{"a\"b"}).text, text_chunk("a\\\"b", "null"));
    EXPECT_EQ(sse_event(state, ReplyDone{FinishReason::stop, 1, 1}).text, text_chunk("", "\"stop\"") + "data: [DONE]\n\n");
}

TEST(CompletionChunks, ErrorChunkHasNoCodeWhateverTheStatus) {
    StreamState state{kChat, true};
    // The status is not written into the chunk, and no usage chunk is sent even though usage was
    // asked for.
    SseText error = sse_event(state, ReplyError{"The model stopped: Decode Error 1: NoKvCacheSlot", 500});
    EXPECT_TRUE(error.last);
    EXPECT_EQ(error.text,
              "data: {\"error\":{\"message\":\"The model stopped: Decode Error 1: NoKvCacheSlot\",\"type\":"
              "\"server_error\"}}\n\ndata: [DONE]\n\n");
}

TEST(CompletionChunks, WholeBodies) {
    // Whole bodies always carry usage: total 4 = 3 + 1 here, and 19 = 3 + 16 below.
    EXPECT_EQ(dump_compact(completion_body(kChat, "Hi", ReplyDone{FinishReason::stop, 3, 1})),
              "{\"choices\":[{\"finish_reason\":\"stop\",\"index\":0,\"message\":{\"content\":\"Hi\",\"role\":"
              "\"assistant\"}}],\"created\":1700000000,\"id\":\"chatcmpl-1-2-3\",\"model\":\"tiny\",\"object\":"
              "\"chat.completion\",\"usage\":{\"completion_tokens\":1,\"prompt_tokens\":3,\"total_tokens\":4}}");
    EXPECT_EQ(dump_compact(completion_body(kText, "Hi", ReplyDone{FinishReason::length, 3, 16})),
              "{\"choices\":[{\"finish_reason\":\"length\",\"index\":0,\"logprobs\":null,\"text\":\"Hi\"}],"
              "\"created\":1700000000,\"id\":\"cmpl-1-2-3\",\"model\":\"tiny\",\"object\":\"text_completion\","
              "\"usage\":{\"completion_tokens\":16,\"prompt_tokens\":3,\"total_tokens\":19}}");
}

TEST(CompletionChunks, IdentityPrefixes) {
    // Ids start with a prefix chosen by kind.
    EXPECT_TRUE(new_reply_identity(CompletionKind::chat, "m").id.starts_with("chatcmpl-"));
    ReplyIdentity text = new_reply_identity(CompletionKind::text, "m");
    EXPECT_TRUE(text.id.starts_with("cmpl-"));
    EXPECT_GT(text.created, 1600000000u);
    // Each call makes a new id, even for the same kind and model.
    EXPECT_NE(new_reply_identity(CompletionKind::text, "m").id, text.id);
}

}  // namespace
}  // namespace norl
