#pragma once
// Turns a GGUF model file into a model loaded for serving, fitted to this
// computer: the device, the load plan, the slot count and the context per
// slot.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/result.h"
#include "engine/llama_slot_backend.h"

namespace norl {

// Runs on the calling thread and may take long (a first automatic load
// measures both devices). `data_dir` holds the caches; without it nothing is
// remembered. The error texts are shown to users after "The model could not
// load: ".
Result<std::unique_ptr<LlamaSlotBackend>> load_engine_model(const std::filesystem::path& model_path,
                                                            std::optional<std::uint32_t> slots_wished,
                                                            std::uint32_t slot_context_wished,
                                                            const std::optional<std::filesystem::path>& data_dir);

// Tries `create` with the slot count, halving it after each refusal (8, 4, 2,
// 1); the count that worked, or 0 when even one slot was refused.
std::uint32_t create_with_halving(std::uint32_t slots, const std::function<bool(std::uint32_t)>& create);

}  // namespace norl
