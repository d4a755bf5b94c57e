/*
 * Reads a chat or text completion body in two passes over the same root object: first the fields
 * of the body's own record, then the fields both kinds share, each through a table that pairs key
 * names with readers. The shared keys are then checked and turned into GenerationParams, after
 * which the chat messages or the single prompt become the request input. Unsupported features
 * (tools, functions, non-text formats, logprobs, n other than 1, echo, suffix) are refused with
 * their own messages rather than ignored. Pointers kept in SharedKeys and MessageIn point into the
 * parsed JsonDocument, so they are read while read_completion_request still holds it.
 */
#include "runtime_server/openai_request.h"

#include <array>
#include <set>

#include "runtime_server/json_fields.h"

namespace norl {
namespace {

// Caps a given limit rather than refusing it: a request for 100000 tokens runs with 32768.
constexpr std::uint32_t kMostTokensPerRequest = 32768;
// Used only for text completions that give neither max_tokens nor max_completion_tokens; a chat
// request with neither keeps no limit.
constexpr std::uint32_t kDefaultTextCompletionTokens = 16;
// The refusal text states this count as 4, so the two must change together.
constexpr std::size_t kMostStopSequences = 4;

// The keys both request bodies accept, as sent. JSON values that are kept
// as they are point into the parsed document.
struct SharedKeys {
    std::optional<std::string> model;
    bool stream = false;
    bool include_usage = false;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint32_t> max_completion_tokens;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::int32_t> top_k;
    std::optional<std::uint64_t> seed;
    std::optional<std::vector<std::string>> stop;
    std::optional<std::uint32_t> n;
    const OrderedJson* tools = nullptr;            // not null
    const OrderedJson* functions = nullptr;        // not null
    const OrderedJson* response_format = nullptr;  // not null
    std::optional<bool> logprobs;
};

struct MessageIn {
    std::string role;
    const OrderedJson* content = nullptr;  // a text or an array of parts; none means empty
};

struct ChatBody {
    std::vector<MessageIn> messages;
};

struct CompletionBody {
    std::vector<std::string> prompt;
    // Kept because the prompt vector alone does not say whether a string or an array was sent;
    // only an array prompt is held to exactly one entry.
    bool prompt_is_list = false;
    std::optional<bool> echo;
    std::optional<std::string> suffix;
};

struct StreamOptions {
    bool include_usage = false;
};

constexpr std::array<FieldReader<StreamOptions>, 1> kStreamOptionFields{{
    {"include_usage", store_field<StreamOptions, &StreamOptions::include_usage, read_bool>},
}};

// Accepts the options as an object keyed by name or as an array read by position; any other JSON
// type is refused under the record's name.
Result<bool> read_include_usage(const JsonDocument& document, const OrderedJson& value, const std::string& where) {
    StreamOptions options;
    if (value.is_array()) {
        TRY(read_positional<StreamOptions>(options, document, value, where, kStreamOptionFields, 0,
                                           "StreamOptions"));
    } else if (value.is_object()) {
        std::set<std::string_view> seen;
        TRY(read_fields<StreamOptions>(options, document, value, where, kStreamOptionFields, seen));
    } else {
        return std::unexpected(invalid_type(value, "struct StreamOptions", where));
    }
    return options.include_usage;
}

Result<std::vector<std::string>> read_stop_field(const OrderedJson& value, std::string_view where) {
    return read_text_or_texts(value, "StopField", where);
}

Result<std::vector<std::string>> read_prompt_field(const OrderedJson& value, std::string_view where) {
    return read_text_or_texts(value, "PromptField", where);
}

// A value of any JSON type, kept where it is in the document; null means
// absent.
template <const OrderedJson* SharedKeys::*member>
Result<void> keep_unless_null(SharedKeys& keys, const JsonDocument&, const OrderedJson& value, const std::string&) {
    // JSON null clears the pointer, so "tools": null is treated like an omitted key.
    keys.*member = value.is_null() ? nullptr : &value;
    return {};
}

Result<void> read_stream_options(SharedKeys& keys, const JsonDocument& document, const OrderedJson& value,
                                 const std::string& where) {
    // A null stream_options is accepted and leaves include_usage false.
    if (!value.is_null()) keys.include_usage = TRY(read_include_usage(document, value, where));
    return {};
}

using Keys = SharedKeys;
// The count in the array type must match the entries listed; with fewer initializers, std::array
// would value-initialize the trailing readers.
constexpr std::array<FieldReader<Keys>, 15> kSharedFields{{
    {"model", store_field<Keys, &Keys::model, read_or_null<read_string>>},
    {"stream", store_field<Keys, &Keys::stream, read_bool>},
    {"stream_options", read_stream_options},
    {"max_tokens", store_field<Keys, &Keys::max_tokens, read_or_null<read_u32>>},
    {"max_completion_tokens", store_field<Keys, &Keys::max_completion_tokens, read_or_null<read_u32>>},
    {"temperature", store_field<Keys, &Keys::temperature, read_or_null<read_f32>>},
    {"top_p", store_field<Keys, &Keys::top_p, read_or_null<read_f32>>},
    {"top_k", store_field<Keys, &Keys::top_k, read_or_null<read_i32>>},
    {"seed", store_field<Keys, &Keys::seed, read_or_null<read_u64>>},
    {"stop", store_field<Keys, &Keys::stop, read_or_null<read_stop_field>>},
    {"n", store_field<Keys, &Keys::n, read_or_null<read_u32>>},
    {"tools", keep_unless_null<&Keys::tools>},
    {"functions", keep_unless_null<&Keys::functions>},
    {"response_format", keep_unless_null<&Keys::response_format>},
    {"logprobs", store_field<Keys, &Keys::logprobs, read_or_null<read_bool>>},
}};

// Message content: absent or null (empty), a text, or an array of parts.
Result<void> read_message_content(MessageIn& message, const JsonDocument&, const OrderedJson& value,
                                  const std::string& where) {
    if (value.is_null()) return {};
    // A number, boolean or object content is refused as matching no variant of Content.
    if (!value.is_string() && !value.is_array()) return std::unexpected(no_variant("Content", where));
    message.content = &value;
    return {};
}

constexpr std::array<FieldReader<MessageIn>, 2> kMessageFields{{
    {"role", store_field<MessageIn, &MessageIn::role, read_string>},
    {"content", read_message_content},
}};

Result<MessageIn> read_message(const JsonDocument& document, const OrderedJson& value, const std::string& where) {
    MessageIn message;
    if (value.is_array()) {
        TRY(read_positional<MessageIn>(message, document, value, where, kMessageFields, kMessageFields.size(),
                                       "MessageIn"));
        return message;
    }
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct MessageIn", where));
    std::set<std::string_view> seen;
    // In the object form only role is required; content may be left out and then reads as empty
    // text.
    TRY(read_fields<MessageIn>(message, document, value, where, kMessageFields, seen));
    if (!seen.contains("role")) return std::unexpected(missing_field("role", where));
    return message;
}

constexpr std::array<FieldReader<ChatBody>, 1> kChatFields{{
    {"messages",
     [](ChatBody& chat, const JsonDocument& document, const OrderedJson& value,
        const std::string& where) -> Result<void> {
         // Each message is read with its index in the error path, and the first failing message
         // stops the whole body.
         if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence", where));
         for (std::size_t i = 0; i < value.size(); ++i)
             chat.messages.push_back(TRY(read_message(document, value[i], child_path(where, i))));
         return {};
     }},
}};

constexpr std::array<FieldReader<CompletionBody>, 3> kCompletionFields{{
    {"prompt",
     [](CompletionBody& body, const JsonDocument&, const OrderedJson& value, const std::string& where) -> Result<void> {
         body.prompt = TRY(read_prompt_field(value, where));
         body.prompt_is_list = value.is_array();
         return {};
     }},
    {"echo", store_field<CompletionBody, &CompletionBody::echo, read_or_null<read_bool>>},
    {"suffix", store_field<CompletionBody, &CompletionBody::suffix, read_or_null<read_string>>},
}};

// The record's own keys first, then the shared ones, as the body's reader
// meets its faults.
template <class Body, std::size_t N>
Result<void> read_body(Body& body, SharedKeys& shared, const JsonDocument& document,
                       const std::array<FieldReader<Body>, N>& fields, std::string_view required,
                       std::string_view record_name) {
    // Errors found at the root carry an empty path.
    const OrderedJson& root = document.root();
    if (!root.is_object()) return std::unexpected(invalid_type(root, "struct " + std::string(record_name), ""));
    std::set<std::string_view> seen;
    TRY(read_fields<Body>(body, document, root, "", fields, seen));
    // The required key is checked before the shared keys are read, so a body without messages
    // fails on that even if a shared key is also malformed.
    if (!seen.contains(required)) return std::unexpected(missing_field(required, ""));
    std::set<std::string_view> seen_shared;
    // The root is read a second time with the shared table, with its own seen set, so each table
    // tracks only its own keys.
    return read_fields<SharedKeys>(shared, document, root, "", kSharedFields, seen_shared);
}

bool is_empty_array(const OrderedJson& value) { return value.is_array() && value.empty(); }

bool asks_for_plain_text(const OrderedJson& format) {
    // format.end() doubles as the not-found mark for a non-object, so a string or array
    // response_format is refused.
    auto type = format.is_object() ? format.find("type") : format.end();
    return type != format.end() && type->is_string() && type->get<std::string>() == "text";
}

std::expected<GenerationParams, ApiError> validate_generation_params(SharedKeys& keys) {
    // n is accepted only when absent, null or 1.
    if (keys.n && *keys.n != 1) return std::unexpected(invalid_request("Only n=1 is supported."));
    // An empty tools array passes, but any non-null functions value is refused, even an empty
    // array.
    if ((keys.tools && !is_empty_array(*keys.tools)) || keys.functions) {
        return std::unexpected(ApiError{
            "Tool calling is not supported by this local server yet. Send the request without tools.",
            "tools_unsupported", 400});
    }
    if (keys.response_format && !asks_for_plain_text(*keys.response_format)) {
        return std::unexpected(ApiError{"Only plain text replies are supported (response_format type text).",
                                        "response_format_unsupported", 400});
    }
    if (keys.logprobs.value_or(false)) return std::unexpected(invalid_request("logprobs are not supported."));
    // max_completion_tokens wins when both are given: max_tokens 50 with max_completion_tokens 20
    // gives 20. A 0 in the chosen key is refused even if the other is positive, while an absent
    // limit compares unequal to 0 and passes.
    auto limit = keys.max_completion_tokens ? keys.max_completion_tokens : keys.max_tokens;
    if (limit == 0u) return std::unexpected(invalid_request("max_tokens must be at least 1."));

    GenerationParams params;
    params.temperature = keys.temperature.value_or(params.temperature);
    // Written as a negated range so a NaN, which fails both comparisons, is refused too.
    if (!(params.temperature >= 0.0f && params.temperature <= 2.0f))
        return std::unexpected(invalid_request("temperature must be between 0 and 2."));
    params.top_p = keys.top_p.value_or(params.top_p);
    if (!(params.top_p >= 0.0f && params.top_p <= 1.0f))
        return std::unexpected(invalid_request("top_p must be between 0 and 1."));
    if (keys.stop && keys.stop->size() > kMostStopSequences)
        return std::unexpected(invalid_request("At most 4 stop sequences."));

    params.has_max = limit.has_value();
    // With has_max false this stays 0, a value GenerationParams ignores.
    params.max_tokens = limit ? std::min(*limit, kMostTokensPerRequest) : 0;
    params.top_k = keys.top_k.value_or(params.top_k);
    if (keys.seed) {
        // Only the low 32 bits are kept, and 0 becomes 1 because 0 in params.seed means no seed:
        // seed 4294967296 has low bits 0 and becomes 1.
        auto low_bits = static_cast<std::uint32_t>(*keys.seed);
        params.seed = low_bits == 0 ? 1 : low_bits;
    }
    // Moved out because keys is not read again after this point.
    if (keys.stop) params.stop = std::move(*keys.stop);
    return params;
}

std::expected<std::string, ApiError> message_role(const std::string& role) {
    // developer is folded into system; user and assistant pass unchanged.
    if (role == "system" || role == "developer") return "system";
    if (role == "user" || role == "assistant") return role;
    if (role == "tool" || role == "function") {
        return std::unexpected(
            ApiError{"Tool messages are not supported by this local server yet.", "tools_unsupported", 400});
    }
    return std::unexpected(invalid_request("Unknown message role: " + role));
}

// Parts are joined with no separator, so text parts "a" and "b" give "ab". A text part without a
// string text field adds nothing rather than failing.
std::expected<std::string, ApiError> message_text(const OrderedJson* content) {
    if (!content) return "";
    if (content->is_string()) return content->get<std::string>();
    std::string text;
    for (const auto& part : *content) {
        auto type = part.is_object() ? part.find("type") : part.end();
        if (type == part.end() || !type->is_string())
            return std::unexpected(invalid_request("A message part has no type."));
        if (type->get<std::string>() != "text") {
            return std::unexpected(invalid_request("Message parts of type " + type->get<std::string>() +
                                                   " are not supported; send text."));
        }
        if (auto part_text = part.find("text"); part_text != part.end() && part_text->is_string())
            text += part_text->get<std::string>();
    }
    return text;
}

std::expected<std::vector<ChatMessage>, ApiError> chat_messages(const ChatBody& chat) {
    // Reached only after the shared keys were validated, so a bad temperature is reported before
    // empty messages.
    if (chat.messages.empty()) return std::unexpected(invalid_request("messages must not be empty."));
    std::vector<ChatMessage> messages;
    for (const auto& message : chat.messages) {
        auto role = message_role(message.role);
        if (!role) return std::unexpected(role.error());
        auto text = message_text(message.content);
        if (!text) return std::unexpected(text.error());
        messages.push_back({std::move(*role), std::move(*text)});
    }
    return messages;
}

std::expected<std::string, ApiError> completion_prompt(CompletionBody& body, GenerationParams& params) {
    // echo false is allowed, but any non-null suffix is refused, even an empty string.
    if (body.echo.value_or(false) || body.suffix)
        return std::unexpected(invalid_request("echo and suffix are not supported."));
    // A one-element array is accepted like a plain string, while an empty array or two prompts is
    // refused, so front() below has an element for array prompts.
    if (body.prompt_is_list && body.prompt.size() != 1)
        return std::unexpected(invalid_request("Send one prompt per request."));
    // Only a text completion gets this default; an explicit limit from either key is kept.
    if (!params.has_max) {
        params.has_max = true;
        params.max_tokens = kDefaultTextCompletionTokens;
    }
    return std::move(body.prompt.front());
}

ApiError invalid_body(const Error& error) { return invalid_request("Invalid JSON body: " + error.message); }

}  // namespace

// The body is read, then the shared settings are checked, then the input is converted; a failure
// at any step ends the request with that step's error.
std::expected<CompletionRequest, ApiError> read_completion_request(CompletionKind kind, std::string_view body) {
    auto document = JsonDocument::parse(body);
    if (!document) return std::unexpected(invalid_body(document.error()));

    SharedKeys keys;
    ChatBody chat;
    CompletionBody completion;
    auto parsed = kind == CompletionKind::chat
                      ? read_body(chat, keys, *document, kChatFields, "messages", "Chat")
                      : read_body(completion, keys, *document, kCompletionFields, "prompt", "Completion");
    if (!parsed) return std::unexpected(invalid_body(parsed.error()));

    auto params = validate_generation_params(keys);
    if (!params) return std::unexpected(params.error());

    // input is filled below, once the conversion for this kind has succeeded.
    CompletionRequest request{.input = {},
                              .params = std::move(*params),
                              .model = std::move(keys.model),
                              .stream = keys.stream,
                              .include_usage = keys.include_usage};
    if (kind == CompletionKind::chat) {
        auto messages = chat_messages(chat);
        if (!messages) return std::unexpected(messages.error());
        request.input = std::move(*messages);
    } else {
        // request.params is passed so the default limit for text completions lands in the params
        // that are returned.
        auto prompt = completion_prompt(completion, request.params);
        if (!prompt) return std::unexpected(prompt.error());
        request.input = std::move(*prompt);
    }
    return request;
}

}  // namespace norl
