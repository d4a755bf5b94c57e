/*
 * Reads the /v1/embeddings body strictly through the field table kBodyFields into a private
 * EmbeddingsBody. parse_embeddings_request then applies the request rules and moves the model and
 * input into an EmbeddingsRequest. Every failure becomes a 400 invalid_request error.
 */
#include "runtime_server/embeddings_request.h"

#include <array>
#include <set>

#include "runtime_server/json_fields.h"

namespace norl {
namespace {

struct EmbeddingsBody {
    std::optional<std::string> model;
    std::vector<std::string> input;
    std::optional<std::string> encoding_format;
};

// The enum name Input appears in the error text when the value is neither a string nor an array of
// strings.
Result<std::vector<std::string>> read_input(const OrderedJson& value, std::string_view where) {
    return read_text_or_texts(value, "Input", where);
}

using Body = EmbeddingsBody;
constexpr std::array<FieldReader<Body>, 3> kBodyFields{{
    {"model", store_field<Body, &Body::model, read_or_null<read_string>>},
    {"input", store_field<Body, &Body::input, read_input>},
    {"encoding_format", store_field<Body, &Body::encoding_format, read_or_null<read_string>>},
}};

// A non-object root fails before any field is read. Input is the only required key, so
// {"model":"m"} fails with missing field `input`.
Result<EmbeddingsBody> read_embeddings_body(std::string_view text) {
    JsonDocument document = TRY(JsonDocument::parse(text));
    const OrderedJson& root = document.root();
    if (!root.is_object()) return std::unexpected(invalid_type(root, "struct Emb", ""));
    EmbeddingsBody body;
    std::set<std::string_view> seen;
    TRY(read_fields<Body>(body, document, root, "", kBodyFields, seen));
    if (!seen.contains("input")) return std::unexpected(missing_field("input", ""));
    return body;
}

}  // namespace

std::expected<EmbeddingsRequest, ApiError> parse_embeddings_request(std::string_view text) {
    auto body = read_embeddings_body(text);
    if (!body) {
        return std::unexpected(invalid_request(
            "Invalid JSON body (input must be a string or a list of strings): " + body.error().message));
    }
    // An absent or null encoding_format is accepted the same as "float".
    if (body->encoding_format && *body->encoding_format != "float")
        return std::unexpected(invalid_request("Only encoding_format float is supported."));
    // For example, an empty list or 257 strings is refused, while a single string, read as a
    // one-element list, passes.
    if (body->input.empty() || body->input.size() > kMostEmbeddingInputs)
        return std::unexpected(invalid_request("Send 1 to 256 inputs."));
    return EmbeddingsRequest{std::move(body->model), std::move(body->input)};
}

}  // namespace norl
