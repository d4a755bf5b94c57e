#pragma once
// Owners of llama.cpp objects, and the steps and error texts that the engine
// load, the benchmark and the llama adapter share.
#include <llama.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace norl {

struct LlamaModelFree {
    void operator()(llama_model* model) const { llama_model_free(model); }
};
struct LlamaContextFree {
    void operator()(llama_context* context) const { llama_free(context); }
};
struct LlamaSamplerFree {
    void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using LlamaModelPtr = std::unique_ptr<llama_model, LlamaModelFree>;
using LlamaContextPtr = std::unique_ptr<llama_context, LlamaContextFree>;
using LlamaSamplerPtr = std::unique_ptr<llama_sampler, LlamaSamplerFree>;

// A token batch with one sequence id per token.
class LlamaBatch {
public:
    explicit LlamaBatch(std::int32_t capacity) : batch_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {}
    ~LlamaBatch() { llama_batch_free(batch_); }
    LlamaBatch(const LlamaBatch&) = delete;
    LlamaBatch& operator=(const LlamaBatch&) = delete;

    void clear() { batch_.n_tokens = 0; }
    // False when the batch is full.
    bool add(llama_token token, llama_pos position, llama_seq_id sequence, bool logits);
    std::int32_t size() const { return batch_.n_tokens; }
    std::int32_t capacity() const { return capacity_; }
    llama_batch& get() { return batch_; }

private:
    llama_batch batch_;
    std::int32_t capacity_;
};

// llama.cpp reports some faults of a model by throwing (a token text that its
// tokenizer cannot find, for one): every call into it goes through here, so
// that the fault ends the work concerned and not the thread doing it.
template <class Call>
auto caught(std::string_view action, Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const std::exception& error) {
        return fail(std::string(action) + " failed in llama.cpp: " + error.what());
    }
}

// The tokens of `text`, with the special tokens the vocabulary asks for
// when `add_special`, and special-token text read as special tokens.
Result<std::vector<llama_token>> tokenize_text(const llama_vocab* vocab, std::string_view text, bool add_special);

// Model parameters that leave every GPU out: no layers offloaded and an
// empty device list.
void keep_on_cpu(llama_model_params& params);

// Loads a model file; the error texts are "null result from llama cpp" and,
// for a path holding a NUL byte, "null byte in string ...".
Result<LlamaModelPtr> load_llama_model(const std::filesystem::path& path, const llama_model_params& params);

// The text of a failed llama_decode result.
std::string decode_error_text(std::int32_t result);

}  // namespace norl
