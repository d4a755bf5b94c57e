#pragma once
// One short measurement of a model on one device: a prompt of up to 64
// tokens in one batch, then 8 single-token steps.
#include <filesystem>

#include "core/result.h"
#include "engine/backend_choice.h"
#include "engine/device.h"
#include "engine/llama_library.h"

namespace norl {

// The text every benchmark feeds the model.
std::string benchmark_text();

// Loads the model once more for the device, measures it and frees
// everything it made. The caller's handle keeps the library initialised.
Result<Bench> benchmark_backend(const LlamaLibraryHandle& library, const std::filesystem::path& model_path,
                                Device device);

}  // namespace norl
