#pragma once
// What the load plan needs to know of a model before loading it: its size and
// whether (and how much of) it is made of mixture-of-experts weights. Read
// from the GGUF header and tensor directory by hand, after the header check
// has accepted the file, and within the same limits (engine/gguf_limits.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace norl {

struct ModelShape {
    std::uint64_t file_size = 0;
    std::uint64_t expert_bytes = 0;  // data of the tensors matching the expert pattern
    std::uint32_t expert_count = 0;
    std::uint32_t experts_used = 0;
};

// Tensors holding expert weights; also the pattern of the tensor buffer-type
// override that keeps them in main memory.
inline constexpr std::string_view kExpertTensorPattern = "\\.ffn_(up|down|gate)_(ch|)exps";
bool is_expert_tensor_name(std::string_view name);

// None when the file is not a readable, well-formed GGUF file of at most
// 1 TiB whose metadata and tensor directory lie within its first 64 MiB.
std::optional<ModelShape> read_model_shape(const std::filesystem::path& path);
std::optional<ModelShape> read_model_shape_of_open_file(int fd);

}  // namespace norl
