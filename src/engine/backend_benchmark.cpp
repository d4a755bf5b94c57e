/*
 * Times a model on one device with llama.cpp. The model is loaded fully on the GPU or kept on the
 * CPU, a small context is made, and a fixed repeated English text is tokenized. After one untimed
 * warm-up decode whose memory is then cleared, it times one prefill of up to 64 prompt tokens. It
 * then times the mean of 8 single-token decodes that follow the prompt, and returns both in
 * milliseconds.
 */
#include "engine/backend_benchmark.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/llama_objects.h"
#include "engine/memory_fit.h"

namespace norl {

namespace {

constexpr std::int32_t kContext = 256;
constexpr std::size_t kMaxPromptTokens = 64;
constexpr std::size_t kMinPromptTokens = 8;
constexpr int kDecodeSteps = 8;

using Clock = std::chrono::steady_clock;

Result<std::vector<llama_token>> tokenize(const llama_vocab* vocab, const std::string& text) {
    // The buffer starts with room for one token per byte plus 16. When it is too small,
    // llama_tokenize returns the needed count negated, so the second attempt resizes to exactly
    // that.
    std::vector<llama_token> tokens(text.size() + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::int32_t n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                                        static_cast<std::int32_t>(tokens.size()), /*add_special=*/true,
                                        /*parse_special=*/true);
        if (n >= 0) {
            tokens.resize(static_cast<std::size_t>(n));
            return tokens;
        }
        // INT32_MIN cannot be negated into a size, so it ends the attempts.
        if (n == INT32_MIN) break;
        tokens.resize(static_cast<std::size_t>(-n));
    }
    return fail("the benchmark text could not be tokenized");
}

// One decode of (token, position) pairs of sequence 0 with logits for the
// last pair only; the logits are fetched as a real request would.
Result<void> decode_with_last_logits(llama_context* context, LlamaBatch& batch,
                                     const std::vector<std::pair<llama_token, llama_pos>>& pairs) {
    batch.clear();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // Only the last pair asks for logits, at index pairs.size() - 1, which the fetch below
        // reads.
        batch.add(pairs[i].first, pairs[i].second, 0, i + 1 == pairs.size());
    }
    if (std::int32_t result = llama_decode(context, batch.get()); result != 0) return fail(decode_error_text(result));
    (void)llama_get_logits_ith(context, static_cast<std::int32_t>(pairs.size()) - 1);
    return {};
}

double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

}  // namespace

std::string benchmark_text() {
    std::string text;
    for (int i = 0; i < 8; ++i) text += "The Quillmere runs AI models on your own computer, so your words stay with you. ";
    return text;
}

Result<Bench> benchmark_backend(const LlamaLibraryHandle&, const std::filesystem::path& model_path, Device device) {
    llama_model_params model_params = llama_model_default_params();
    if (device == Device::gpu) {
        model_params.n_gpu_layers = 999;
    } else {
        keep_on_cpu(model_params);
    }
    LlamaModelPtr model = TRY(load_llama_model(model_path, model_params));

    llama_context_params context_params = llama_context_default_params();
    // Context, batch and micro-batch are all 256. The whole prompt of at most 64 tokens fits one
    // decode, and the decode steps reach at most position 64 + 7 = 71.
    context_params.n_ctx = context_params.n_batch = context_params.n_ubatch = kContext;
    context_params.n_threads = context_params.n_threads_batch = static_cast<std::int32_t>(engine_thread_count());
    LlamaContextPtr context(llama_init_from_model(model.get(), context_params));
    if (!context) return fail("null reference from llama.cpp");

    std::vector<llama_token> tokens = TRY(tokenize(llama_model_get_vocab(model.get()), benchmark_text()));
    std::size_t n = std::min(tokens.size(), kMaxPromptTokens);
    // A text that tokenizes to fewer than 8 tokens gives no meaningful prefill, so the benchmark
    // fails instead.
    if (n < kMinPromptTokens) return fail("benchmark prompt too short");
    LlamaBatch batch(kContext);

    // The warm-up decode of the first token is untimed. The memory is then cleared so the timed
    // prefill starts at position 0 on an empty cache.
    TRY(decode_with_last_logits(context.get(), batch, {{tokens[0], 0}}));
    llama_memory_clear(llama_get_memory(context.get()), true);

    std::vector<std::pair<llama_token, llama_pos>> prompt;
    for (std::size_t i = 0; i < n; ++i) prompt.emplace_back(tokens[i], static_cast<llama_pos>(i));
    auto start = Clock::now();
    TRY(decode_with_last_logits(context.get(), batch, prompt));
    double prefill_ms = elapsed_ms(start);

    start = Clock::now();
    for (int step = 0; step < kDecodeSteps; ++step) {
        // Each step feeds the last prompt token again at the next position instead of a sampled
        // token, so only the cost of a one-token decode is measured.
        TRY(decode_with_last_logits(context.get(), batch, {{tokens[n - 1], static_cast<llama_pos>(n + step)}}));
    }
    // The decode figure is the total time of the 8 steps divided by 8, the time per token.
    return Bench{prefill_ms, elapsed_ms(start) / kDecodeSteps};
}

}  // namespace norl
