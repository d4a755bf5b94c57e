/*
 * Embeds passages one at a time: tokenize with special tokens, build a new mean-pooling encoder
 * context, encode every token in one batch on sequence 0, then read and normalize the pooled
 * vector. A new context for each passage keeps any state from one encode out of the next.
 */
#include "file_chat/passage_embedding.h"

#include "engine/llama_objects.h"

namespace norl {
namespace {

constexpr std::int32_t kEncoderThreads = 2;

Result<std::vector<llama_token>> passage_tokens(llama_model* model, const std::string& passage) {
    auto tokens = TRY(tokenize_text(llama_model_get_vocab(model), passage, /*add_special=*/true));
    // The whole passage must fit the one 512-token batch and context, so an empty passage and a
    // longer one are both refused.
    if (tokens.empty() || tokens.size() > kMostPassageTokens)
        return fail("A passage is too long for the file search model. Split the source text.");
    return tokens;
}

Result<LlamaContextPtr> encoder_context(llama_model* model) {
    llama_context_params params = llama_context_default_params();
    // Context, batch and micro-batch are all the passage limit, so one llama_encode call covers
    // any accepted passage.
    params.n_ctx = kMostPassageTokens;
    params.n_batch = kMostPassageTokens;
    params.n_ubatch = kMostPassageTokens;
    params.n_threads = kEncoderThreads;
    params.n_threads_batch = kEncoderThreads;
    params.embeddings = true;
    // Mean pooling yields one vector per sequence, which llama_get_embeddings_seq reads for
    // sequence 0.
    params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    LlamaContextPtr context(llama_init_from_model(model, params));
    if (!context) return fail("File search context: null result from llama cpp");
    return context;
}

Result<EmbeddingVector> embed_passage(llama_model* model, const std::string& passage) {
    const auto tokens = TRY(passage_tokens(model, passage));
    LlamaContextPtr context = TRY(encoder_context(model));
    LlamaBatch batch(static_cast<std::int32_t>(kMostPassageTokens));
    // Tokens take positions 0 to n - 1 on sequence 0, each marked for output.
    for (std::size_t i = 0; i < tokens.size(); ++i) batch.add(tokens[i], static_cast<llama_pos>(i), 0, true);
    if (std::int32_t result = llama_encode(context.get(), batch.get()); result != 0)
        return fail("Local embedding failed: encoder pass ended with code " + std::to_string(result));
    const float* pooled = llama_get_embeddings_seq(context.get(), 0);
    if (pooled == nullptr) return fail("the engine has no pooled embedding for the passage");
    // The vector has as many components as the model's output embedding size.
    EmbeddingVector vector(pooled, pooled + llama_model_n_embd_out(model));
    TRY(normalize_embedding(vector));
    return vector;
}

}  // namespace

Result<std::vector<EmbeddingVector>> embed_passages(llama_model* model, const std::vector<std::string>& passages) {
    std::vector<EmbeddingVector> vectors;
    vectors.reserve(passages.size());
    for (const std::string& passage : passages) {
        // Each passage runs inside caught under its label, and TRY returns the first failure, so
        // later passages are left unembedded.
        vectors.push_back(TRY(caught("Embedding a passage", [&] { return embed_passage(model, passage); })));
    }
    return vectors;
}

}  // namespace norl
