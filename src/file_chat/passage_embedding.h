#pragma once
// One unit-length, mean-pooled vector per passage, computed on the CPU with
// a fresh context for every passage, so nothing carries over between them.
#include <llama.h>

#include <string>
#include <vector>

#include "core/result.h"
#include "file_chat/embedding_vector.h"

namespace norl {

// The most tokens one passage may have: the context and batch size of the
// encoder pass.
inline constexpr std::size_t kMostPassageTokens = 512;

// In passage order, or the first failure; passages after a failing one are
// not embedded.
Result<std::vector<EmbeddingVector>> embed_passages(llama_model* model, const std::vector<std::string>& passages);

}  // namespace norl
