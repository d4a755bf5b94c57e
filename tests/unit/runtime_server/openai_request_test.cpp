/*
 * Tests read_completion_request, which turns a chat or text completion body into its input
 * (messages or one prompt), GenerationParams, model and streaming flags, or a 400 error with a
 * code and message. The body is parsed first, then the settings are validated, then messages or
 * the prompt are converted, and the first failure decides the error. Cases cover defaults,
 * clamping, accepted and refused forms, parse errors, the nesting limit and a leading byte order
 * mark.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/json.h"
#include "runtime_server/openai_request.h"

namespace norl {
namespace {

// A minimal valid messages field shared by the chat cases.
const std::string hello = R"("messages":[{"role":"user","content":"hi"}])";

// Appends extra fields after the messages inside one object; an empty extra gives just the
// messages, so no stray trailing comma appears.
std::string chat_with(const std::string& extra) { return "{" + hello + (extra.empty() ? "" : "," + extra) + "}"; }

// On failure it reports the extra fields and the message and returns default params, so the
// calling test keeps running with a visible failure.
GenerationParams chat_params(const std::string& extra) {
    auto request = read_completion_request(CompletionKind::chat, chat_with(extra));
    EXPECT_TRUE(request.has_value()) << extra << ": " << (request ? "" : request.error().message);
    return request ? request->params : GenerationParams{};
}

std::vector<ChatMessage> chat_messages(const std::string& body) {
    auto request = read_completion_request(CompletionKind::chat, body);
    EXPECT_TRUE(request.has_value()) << body << ": " << (request ? "" : request.error().message);
    if (!request) return {};
    // Chat requests hold their input as a vector of messages; text requests hold a string instead.
    return std::get<std::vector<ChatMessage>>(request->input);
}

TEST(OpenAiRequest, ChatDefaults) {
    auto request = read_completion_request(CompletionKind::chat, chat_with(""));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(std::get<std::vector<ChatMessage>>(request->input), (std::vector<ChatMessage>{{"user", "hi"}}));
    const auto& params = request->params;
    // A chat body without max_tokens sets no limit, unlike text completions, which default to 16.
    EXPECT_FALSE(params.has_max);
    EXPECT_FLOAT_EQ(params.temperature, 0.7f);
    EXPECT_FLOAT_EQ(params.top_p, 0.9f);
    EXPECT_EQ(params.top_k, 40);
    EXPECT_EQ(params.seed, 0u);
    EXPECT_TRUE(params.stop.empty());
    EXPECT_FALSE(request->model.has_value());
    EXPECT_FALSE(request->stream);
    EXPECT_FALSE(request->include_usage);
}

// 100000 is clamped to 32768; max_completion_tokens wins over max_tokens whenever present, so the
// zero max_tokens beside 5 is never checked, and null counts as absent.
TEST(OpenAiRequest, TokenLimits) {
    struct Case {
        std::string extra;
        bool has_max;
        std::uint32_t max_tokens;
    } cases[] = {
        {R"("max_tokens":100000)", true, 32768},
        {R"("max_tokens":7)", true, 7},
        {R"("max_completion_tokens":7,"max_tokens":9)", true, 7},
        {R"("max_completion_tokens":5,"max_tokens":0)", true, 5},
        {R"("max_tokens":null)", false, 0},
    };
    for (const auto& c : cases) {
        auto params = chat_params(c.extra);
        EXPECT_EQ(params.has_max, c.has_max) << c.extra;
        if (c.has_max) {
            EXPECT_EQ(params.max_tokens, c.max_tokens) << c.extra;
        }
    }
}

// The seed keeps its low 32 bits and a zero result becomes 1: 0 gives 1, 4294967296 (2^32) has low
// bits 0 and gives 1, 4294967297 gives 1, and 2^64-1 gives 4294967295. Null leaves the seed at 0.
TEST(OpenAiRequest, SeedKeepsLowBitsAndNeverZero) {
    struct Case {
        std::string extra;
        std::uint32_t seed;
    } cases[] = {
        {R"("seed":0)", 1}, {R"("seed":4294967296)", 1}, {R"("seed":4294967297)", 1},
        {R"("seed":5)", 5}, {R"("seed":null)", 0},       {R"("seed":18446744073709551615)", 4294967295u},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_params(c.extra).seed, c.seed) << c.extra;
}

TEST(OpenAiRequest, AcceptedSettings) {
    // The range edges pass: temperature 2 and top_p 0 are accepted, top_k is not range-checked,
    // and n 1, null tools, a text response_format and false logprobs are allowed.
    auto params = chat_params(R"("temperature":2,"top_p":0,"top_k":-5,"n":1,"tools":null,"response_format":{"type":"text"},"logprobs":false)");
    EXPECT_FLOAT_EQ(params.temperature, 2.0f);
    EXPECT_FLOAT_EQ(params.top_p, 0.0f);
    EXPECT_EQ(params.top_k, -5);
    // Empty tools and null functions, response_format, logprobs and n are also accepted.
    chat_params(R"("tools":[],"functions":null,"response_format":null,"logprobs":null,"n":null)");
    // A single stop string becomes a list of one; inside a list, empty strings are kept as given.
    EXPECT_EQ(chat_params(R"("stop":"END")").stop, std::vector<std::string>{"END"});
    EXPECT_EQ(chat_params(R"("stop":["a","","b","c"])").stop, (std::vector<std::string>{"a", "", "b", "c"}));
    EXPECT_TRUE(chat_params(R"("stop":null)").stop.empty());
    // Keys neither record lists are skipped, also when repeated.
    chat_params(R"("user":"me","presence_penalty":1.5,"user":{"a":1,"a":2},"min_p":[1])");
}

// include_usage is read whether or not stream is set. stream_options may also be a one-element
// array holding include_usage, and an empty array or an unknown key leaves it false.
TEST(OpenAiRequest, StreamFlags) {
    struct Case {
        std::string extra;
        bool stream;
        bool include_usage;
    } cases[] = {
        {R"("stream":true)", true, false},
        {R"("stream":true,"stream_options":{"include_usage":true})", true, true},
        {R"("stream_options":{"include_usage":true})", false, true},  // kept, used only when streaming
        {R"("stream":false,"stream_options":null)", false, false},
        {R"("stream":true,"stream_options":[true])", true, true},
        {R"("stream":true,"stream_options":[])", true, false},
        {R"("stream":true,"stream_options":{"other":1})", true, false},
    };
    for (const auto& c : cases) {
        auto request = read_completion_request(CompletionKind::chat, chat_with(c.extra));
        ASSERT_TRUE(request.has_value()) << c.extra << ": " << request.error().message;
        EXPECT_EQ(request->stream, c.stream) << c.extra;
        EXPECT_EQ(request->include_usage, c.include_usage) << c.extra;
    }
}

TEST(OpenAiRequest, MessageForms) {
    // developer is read as system, a missing or null content becomes an empty string, and the
    // two-element array form gives role then content.
    EXPECT_EQ(chat_messages(R"({"messages":[{"role":"developer","content":"be brief"},{"role":"assistant"},)"
                            R"({"role":"user","content":null},["user","array form"],["system",null]]})"),
              (std::vector<ChatMessage>{{"system", "be brief"},
                                        {"assistant", ""},
                                        {"user", ""},
                                        {"user", "array form"},
                                        {"system", ""}}));
    // Text parts are joined with no separator; a text part whose text is missing or not a string
    // is skipped, and unknown keys on the message are ignored.
    EXPECT_EQ(chat_messages(R"({"messages":[{"role":"user","extra":1,"content":[)"
                            R"({"type":"text","text":"ab"},{"type":"text"},{"type":"text","text":5},)"
                            R"({"type":"text","text":"cd"}]}]})"),
              (std::vector<ChatMessage>{{"user", "abcd"}}));
}

TEST(OpenAiRequest, TextCompletion) {
    // A text request gets max_tokens 16 when none is sent; echo false and a null suffix are
    // accepted.
    auto request = read_completion_request(CompletionKind::text, R"({"prompt":"Once","echo":false,"suffix":null})");
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(std::get<std::string>(request->input), "Once");
    EXPECT_TRUE(request->params.has_max);
    EXPECT_EQ(request->params.max_tokens, 16u);

    // A prompt array with exactly one string is read as that string.
    request = read_completion_request(CompletionKind::text, R"({"prompt":["only one"],"max_tokens":40})");
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(std::get<std::string>(request->input), "only one");
    EXPECT_EQ(request->params.max_tokens, 40u);
}

// One expected refusal: the kind and body sent, and the exact code and message that must come
// back.
struct Refusal {
    CompletionKind kind;
    std::string body;
    std::string code;
    std::string message;
};

// Every refusal must also carry status 400.
void expect_refusals(const std::vector<Refusal>& refusals) {
    for (const auto& r : refusals) {
        auto request = read_completion_request(r.kind, r.body);
        ASSERT_FALSE(request.has_value()) << r.body;
        EXPECT_EQ(request.error().status, 400) << r.body;
        EXPECT_EQ(request.error().code, r.code) << r.body;
        EXPECT_EQ(request.error().message, r.message) << r.body;
    }
}

// Cases follow the order the checks run in: n, tools, response_format, logprobs, token limit,
// temperature, top_p, stop count, then the messages or prompt; the last group shows this
// precedence directly.
TEST(OpenAiRequest, ChecksInOrder) {
    const auto chat = CompletionKind::chat;
    const auto text = CompletionKind::text;
    const std::string invalid = "invalid_request_error";
    const std::string tools_message =
        "Tool calling is not supported by this local server yet. Send the request without tools.";
    const std::string format_message = "Only plain text replies are supported (response_format type text).";
    // tools is refused as a non-empty array or as any non-array, functions even as an empty array,
    // and response_format unless it is an object with type text. A zero max_completion_tokens is
    // refused even beside a valid max_tokens. Role names are case-sensitive, parts need a string
    // type, and a stop field of the wrong type fails at parsing, before n is checked.
    expect_refusals({
        {chat, chat_with(R"("n":0)"), invalid, "Only n=1 is supported."},
        {chat, chat_with(R"("n":2)"), invalid, "Only n=1 is supported."},
        {chat, chat_with(R"("tools":[{"type":"function"}])"), "tools_unsupported", tools_message},
        {chat, chat_with(R"("tools":{})"), "tools_unsupported", tools_message},
        {chat, chat_with(R"("functions":[])"), "tools_unsupported", tools_message},
        {chat, chat_with(R"("response_format":{"type":"json_object"})"), "response_format_unsupported", format_message},
        {chat, chat_with(R"("response_format":"text")"), "response_format_unsupported", format_message},
        {chat, chat_with(R"("response_format":{})"), "response_format_unsupported", format_message},
        {chat, chat_with(R"("logprobs":true)"), invalid, "logprobs are not supported."},
        {chat, chat_with(R"("max_tokens":0)"), invalid, "max_tokens must be at least 1."},
        {chat, chat_with(R"("max_completion_tokens":0,"max_tokens":5)"), invalid, "max_tokens must be at least 1."},
        {chat, chat_with(R"("temperature":2.5)"), invalid, "temperature must be between 0 and 2."},
        {chat, chat_with(R"("temperature":-0.01)"), invalid, "temperature must be between 0 and 2."},
        {chat, chat_with(R"("top_p":-0.1)"), invalid, "top_p must be between 0 and 1."},
        {chat, chat_with(R"("top_p":1.5)"), invalid, "top_p must be between 0 and 1."},
        {chat, chat_with(R"("stop":["a","b","c","d","e"])"), invalid, "At most 4 stop sequences."},
        {chat, R"({"messages":[]})", invalid, "messages must not be empty."},
        {chat, R"({"messages":[{"role":"tool","content":"x"}]})", "tools_unsupported",
         "Tool messages are not supported by this local server yet."},
        {chat, R"({"messages":[{"role":"function"}]})", "tools_unsupported",
         "Tool messages are not supported by this local server yet."},
        {chat, R"({"messages":[{"role":"User","content":"x"}]})", invalid, "Unknown message role: User"},
        {chat, R"({"messages":[{"role":"user","content":[{"text":"x"}]}]})", invalid, "A message part has no type."},
        {chat, R"({"messages":[{"role":"user","content":["x"]}]})", invalid, "A message part has no type."},
        {chat, R"({"messages":[{"role":"user","content":[{"type":7}]}]})", invalid, "A message part has no type."},
        {chat, R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{}}]}]})", invalid,
         "Message parts of type image_url are not supported; send text."},
        // The first failing message decides.
        {chat, R"({"messages":[{"role":"user"},{"role":"robot"},{"role":"tool"}]})", invalid,
         "Unknown message role: robot"},
        {text, R"({"prompt":"x","echo":true})", invalid, "echo and suffix are not supported."},
        {text, R"({"prompt":"x","suffix":""})", invalid, "echo and suffix are not supported."},
        {text, R"({"prompt":[]})", invalid, "Send one prompt per request."},
        {text, R"({"prompt":["a","b"]})", invalid, "Send one prompt per request."},
        // Validation comes before conversion, parsing before both.
        {chat, R"({"messages":[],"n":2})", invalid, "Only n=1 is supported."},
        {text, R"({"prompt":[],"echo":true,"logprobs":true})", invalid, "logprobs are not supported."},
        {chat, R"({"messages":[],"n":2,"stop":5})", invalid,
         "Invalid JSON body: data did not match any variant of untagged enum StopField at `/stop`"},
    });
}

// Each body fails while parsing: wrong types, duplicate known fields, missing fields, integers
// outside their type, an array form of the wrong length, trailing text, an empty body and an
// invalid UTF-8 byte.
TEST(OpenAiRequest, BodiesThatDoNotParse) {
    struct Case {
        CompletionKind kind;
        std::string body;
        std::string description;  // what the message must contain after "Invalid JSON body: "
    } cases[] = {
        {CompletionKind::chat, chat_with(R"("stop":5)"), "data did not match any variant of untagged enum StopField"},
        {CompletionKind::chat, chat_with(R"("stop":["a",1])"), "data did not match any variant of untagged enum StopField"},
        {CompletionKind::chat, R"({"messages":[{"role":"user","content":5}]})",
         "data did not match any variant of untagged enum Content"},
        {CompletionKind::chat, R"({"messages":[{"role":"user","content":{"text":"x"}}]})",
         "data did not match any variant of untagged enum Content"},
        {CompletionKind::text, R"({"prompt":null})", "data did not match any variant of untagged enum PromptField"},
        {CompletionKind::text, R"({"prompt":[1]})", "data did not match any variant of untagged enum PromptField"},
        {CompletionKind::chat, chat_with(R"("stream":null)"), "invalid type: null, expected a boolean"},
        {CompletionKind::chat, chat_with(R"("model":"a","model":"a")"), "duplicate field `model`"},
        {CompletionKind::chat, "{" + hello + "," + hello + "}", "duplicate field `messages`"},
        {CompletionKind::chat, R"({"model":"x"})", "missing field `messages`"},
        {CompletionKind::text, R"({"messages":[]})", "missing field `prompt`"},
        {CompletionKind::chat, chat_with(R"("max_tokens":-1)"), "invalid value: integer `-1`, expected u32"},
        {CompletionKind::chat, chat_with(R"("max_tokens":1.0)"), "invalid type: floating point"},
        {CompletionKind::chat, chat_with(R"("max_tokens":"5")"), "invalid type: string \"5\", expected u32"},
        {CompletionKind::chat, chat_with(R"("n":4294967296)"), "expected u32"},
        {CompletionKind::chat, chat_with(R"("seed":18446744073709551616)"), "expected u64"},
        {CompletionKind::chat, chat_with(R"("top_k":2147483648)"), "expected i32"},
        {CompletionKind::chat, chat_with(R"("temperature":"hot")"), "expected f32"},
        {CompletionKind::chat, chat_with(R"("logprobs":1)"), "expected a boolean"},
        {CompletionKind::chat, chat_with(R"("stream_options":{"include_usage":null})"), "expected a boolean"},
        {CompletionKind::chat, chat_with(R"("stream_options":{"include_usage":true,"include_usage":true})"),
         "duplicate field `include_usage`"},
        {CompletionKind::chat, chat_with(R"("stream_options":[true,false])"), "invalid length 2"},
        {CompletionKind::chat, chat_with(R"("stream_options":true)"), "expected struct StreamOptions"},
        {CompletionKind::chat, R"({"messages":[{"role":"user","role":"user"}]})", "duplicate field `role`"},
        {CompletionKind::chat, R"({"messages":[{"content":"x"}]})", "missing field `role`"},
        {CompletionKind::chat, R"({"messages":[["user","x","y"]]})", "invalid length 3"},
        {CompletionKind::chat, R"({"messages":[["user"]]})", "invalid length 1"},
        {CompletionKind::chat, R"({"messages":["user"]})", "expected struct MessageIn"},
        {CompletionKind::chat, R"({"messages":{}})", "expected a sequence"},
        {CompletionKind::text, R"({"prompt":"x","echo":"no"})", "expected a boolean"},
        {CompletionKind::text, R"({"prompt":"x","suffix":1})", "expected a string"},
        {CompletionKind::chat, "[]", "expected struct Chat"},
        {CompletionKind::chat, chat_with("") + "x", "parse error"},
        {CompletionKind::chat, "", "parse error"},
        {CompletionKind::chat, "{\"messages\":[{\"role\":\"\xff\"}]}", "parse error"},
    };
    // Parse failures share the "Invalid JSON body: " prefix and the same code and status as
    // validation refusals.
    for (const auto& c : cases) {
        auto request = read_completion_request(c.kind, c.body);
        ASSERT_FALSE(request.has_value()) << c.body;
        EXPECT_EQ(request.error().code, "invalid_request_error") << c.body;
        EXPECT_EQ(request.error().status, 400) << c.body;
        EXPECT_TRUE(request.error().message.starts_with("Invalid JSON body: ")) << request.error().message;
        // Only the description is matched as a substring, since the full message may add a
        // location such as the `/stop` path seen in the ordering test.
        EXPECT_NE(request.error().message.find(c.description), std::string::npos)
            << c.body << " gave: " << request.error().message;
    }
}

// Opens depth brackets and closes them again, e.g. nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// With the body object as level one, kMaxJsonDepth-1 nested arrays reach the limit exactly and are
// still read; one more level is refused.
TEST(OpenAiRequest, NestingUpToTheLimitIsReadDeeperIsRefused) {
    // The body object is the first level.
    EXPECT_TRUE(read_completion_request(CompletionKind::chat, chat_with(R"("metadata":)" + nested(kMaxJsonDepth - 1)))
                    .has_value());
    // At the limit the body parses fully, so tools reaches validation and is refused as
    // unsupported rather than as a parse error.
    auto tools = read_completion_request(CompletionKind::chat, chat_with(R"("tools":)" + nested(kMaxJsonDepth - 1)));
    ASSERT_FALSE(tools.has_value());
    EXPECT_EQ(tools.error().code, "tools_unsupported");

    // One level past the limit, or far deeper, gets the same fixed message; in the last body the
    // deep value comes before messages, and the refusal is still the depth message.
    const std::string refused[] = {
        chat_with(R"("metadata":)" + nested(kMaxJsonDepth)),
        chat_with(R"("tools":)" + nested(200000)),
        R"({"x":)" + nested(100000) + "," + chat_with("").substr(1),
    };
    for (const auto& body : refused) {
        auto request = read_completion_request(CompletionKind::chat, body);
        ASSERT_FALSE(request.has_value());
        EXPECT_EQ(request.error().status, 400);
        EXPECT_EQ(request.error().message, "Invalid JSON body: parse error: nested deeper than 512 levels");
    }
}

TEST(OpenAiRequest, ByteOrderMarkIsNotJson) {
    auto request = read_completion_request(CompletionKind::chat, "\xEF\xBB\xBF" + chat_with(""));
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().status, 400);
    EXPECT_EQ(request.error().message, "Invalid JSON body: parse error at line 1, column 1: byte order mark");
}

}  // namespace
}  // namespace norl
