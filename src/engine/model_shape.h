#pragma once
// What the load plan needs to know of a model before loading it: its size and
// whether (and how much of) it is made of mixture-of-experts weights. Read
// in the same pass as the header check (engine/model_format.h), so a file
// the check refuses has no shape.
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
