#pragma once
// A model loaded for serving: one llama.cpp context holding one sequence per
// slot, a sampler per slot, a decode batch and the model's extra stop
// strings. Built by load_engine_model; the llama adapter drives it.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/llama_library.h"
#include "engine/llama_objects.h"

namespace norl {

inline constexpr std::int32_t kDecodeBatchTokens = 512;

struct LlamaSlotBackend {
    // Members are freed in reverse order: the context first, then the
    // samplers, the batch, the model, the library handle and the stop
    // strings.
    std::vector<std::string> extra_stop_strings;  // the end-of-generation tokens' texts, in token order
    LlamaLibraryHandle library;
    LlamaModelPtr model;
    LlamaBatch batch{kDecodeBatchTokens};
    std::vector<LlamaSamplerPtr> samplers;  // one per slot, slot i is sequence i
    LlamaContextPtr context;

    std::uint32_t slots = 0;
    std::uint32_t slot_context = 0;  // context tokens per slot
    std::uint64_t kv_bytes_per_token = 0;
    std::string device_label;  // "gpu" or "cpu"

    explicit LlamaSlotBackend(LlamaLibraryHandle handle) : library(std::move(handle)) {}
};

}  // namespace norl
