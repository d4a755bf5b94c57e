#pragma once
// The vector the file-search embedder gives for one passage, and its
// scaling to unit length.
#include <string_view>
#include <vector>

#include "core/result.h"

namespace norl {

using EmbeddingVector = std::vector<float>;

inline constexpr std::string_view kInvalidVectorText = "The embedding model produced an invalid vector.";

// Divides the vector by its Euclidean length (summed in 32-bit floats);
// fails when that length is zero or not finite.
Result<void> normalize_embedding(EmbeddingVector& vector);

}  // namespace norl
