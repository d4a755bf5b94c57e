#pragma once
// Which device runs a model: the CPU without a Vulkan GPU; with one, what
// QM_BACKEND says, else the remembered choice, else a measurement of both.
// It is decided in two steps: whether Vulkan may take part at all must be
// known before ggml's Vulkan back end is added, and the measurement needs
// the initialised library with that back end in it.
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/device.h"
#include "engine/llama_library.h"

namespace norl {

// QM_BACKEND's device: "cpu" or "gpu" after trimming and lower-casing; none
// (automatic) for anything else.
std::optional<Device> backend_override(const char* value);

// The device when it is settled without measuring; none when both devices
// must be measured (a GPU, automatic, a data directory and nothing
// remembered under this model's key).
std::optional<Device> settled_device(bool gpu_present, const std::filesystem::path& model_path,
                                     const std::optional<std::filesystem::path>& data_dir);

// Measures the model on both devices, remembers the choice in the data
// directory when both measurements succeeded, and returns it.
Device measure_device(const std::filesystem::path& model_path, const LlamaLibraryHandle& library,
                      const std::filesystem::path& data_dir);

}  // namespace norl
