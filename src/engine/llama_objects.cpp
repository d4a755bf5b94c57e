/*
 * Fills llama.cpp batches, tokenizes text, prepares CPU-only model parameters, loads a model file
 * and names decode errors, turning each failure into a Result error text.
 */
#include "engine/llama_objects.h"

#include <algorithm>
#include <climits>

namespace norl {

bool LlamaBatch::add(llama_token token, llama_pos position, llama_seq_id sequence, bool logits) {
    std::int32_t i = batch_.n_tokens;
    // Stops at the capacity given to llama_batch_init, which sized every array of the batch.
    if (i >= capacity_) return false;
    batch_.token[i] = token;
    batch_.pos[i] = position;
    batch_.n_seq_id[i] = 1;
    batch_.seq_id[i][0] = sequence;
    batch_.logits[i] = logits;
    batch_.n_tokens = i + 1;
    return true;
}

Result<std::vector<llama_token>> tokenize_text(const llama_vocab* vocab, std::string_view text, bool add_special) {
    if (text.size() > INT32_MAX) return fail("the text is too long to tokenize");
    const auto length = static_cast<std::int32_t>(text.size());
    // The first guess is the text's byte count plus two, leaving room for added special tokens; a
    // 10-byte text gets 12 slots.
    std::vector<llama_token> tokens(std::min<std::size_t>(text.size() + 2, INT32_MAX));
    std::int32_t n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                                    add_special, /*parse_special=*/true);
    // A negative count other than INT32_MIN is taken as the number of slots needed, and the call
    // is repeated with exactly that much room.
    if (n < 0 && n != INT32_MIN) {
        tokens.resize(static_cast<std::size_t>(-n));
        n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                           add_special, /*parse_special=*/true);
    }
    if (n < 0) return fail("the text has too many tokens");
    tokens.resize(static_cast<std::size_t>(n));
    return tokens;
}

void keep_on_cpu(llama_model_params& params) {
    // The array is static so it outlives this call; its single null entry makes the device list
    // empty.
    static ggml_backend_dev_t no_devices[] = {nullptr};
    params.n_gpu_layers = 0;
    params.devices = no_devices;
}

Result<LlamaModelPtr> load_llama_model(const std::filesystem::path& path, const llama_model_params& params) {
    const std::string& text = path.native();
    // The path reaches llama.cpp as a C string, which a NUL byte would cut short, so such a path
    // is refused with the position of its first NUL.
    if (std::size_t nul = text.find('\0'); nul != std::string::npos) {
        return fail("null byte in string nul byte found in provided data at position: " + std::to_string(nul));
    }
    LlamaModelPtr model(llama_model_load_from_file(text.c_str(), params));
    if (!model) return fail("null result from llama cpp");
    return model;
}

std::string decode_error_text(std::int32_t result) {
    if (result == 1) return "Decode Error 1: NoKvCacheSlot";
    if (result == -1) return "Decode Error -1: n_tokens == 0";
    return "Decode Error " + std::to_string(result) + ": unknown";
}

}  // namespace norl
