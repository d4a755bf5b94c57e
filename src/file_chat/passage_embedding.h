#pragma once
// One unit-length, mean-pooled vector per passage, computed on the CPU with
// a fresh context for every passage, so nothing carries over between them.
#include <llama.h>

#include <string>
#include <vector>

#include "core/result.h"

namespace norl {

using EmbeddingVector = std::vector<float>;

// The most tokens one passage may have: the context and batch size of the
// encoder pass.
inline constexpr std::size_t kMostPassageTokens = 512;

inline constexpr std::string_view kInvalidVectorText = "The embedding model produced an invalid vector.";

// In passage order, or the first failure; passages after a failing one are
// not embedded.
Result<std::vector<EmbeddingVector>> embed_passages(llama_model* model, const std::vector<std::string>& passages);

// Divides the vector by its Euclidean length (summed in 32-bit floats);
// fails when that length is zero or not finite.
Result<void> normalize_embedding(EmbeddingVector& vector);

}  // namespace norl
