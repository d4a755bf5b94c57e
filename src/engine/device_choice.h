#pragma once
// Which device runs a model: the CPU without a Vulkan GPU; with one, what
// QM_BACKEND says, else the remembered choice, else a measurement of both.
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/device.h"
#include "engine/llama_library.h"

namespace norl {

// QM_BACKEND's device: "cpu" or "gpu" after trimming and lower-casing; none
// (automatic) for anything else.
std::optional<Device> backend_override(const char* value);

Device choose_device(const std::filesystem::path& model_path, const LlamaLibraryHandle& library,
                     const std::optional<std::filesystem::path>& data_dir);

}  // namespace norl
