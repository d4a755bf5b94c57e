#pragma once
// The request body of /v1/embeddings, read and checked before anything else
// of the request is looked at.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_server/api_error.h"

namespace norl {

// A request may carry this many passages at most.
inline constexpr std::size_t kMostEmbeddingInputs = 256;

struct EmbeddingsRequest {
    std::optional<std::string> model;  // the requested model name, when given
    std::vector<std::string> passages;  // in request order; empty texts are allowed
};

// Every refusal is a 400: a body that does not read as the request, an
// encoding other than "float", or a list of no or too many passages.
std::expected<EmbeddingsRequest, ApiError> parse_embeddings_request(std::string_view body);

}  // namespace norl
