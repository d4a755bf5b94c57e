#include "engine/model_shape.h"

#include <algorithm>

#include "core/regex.h"
#include "engine/model_format.h"
#include "platform/private_files.h"

namespace norl {

namespace {

const Regex& expert_pattern() {
    static const Regex pattern = Regex::compile_fixed(kExpertTensorPattern, {});
    return pattern;
}

// Each tensor reaches up to the next one's offset (the last one to the end of
// the file); the expert tensors' reaches are summed. The header check has
// already held every offset to the alignment and every tensor's smallest
// data to the file.
std::optional<ModelShape> shape_of(GgufDirectory& directory) {
    ModelShape shape{.file_size = directory.file_size,
                     .expert_count = directory.expert_count,
                     .experts_used = directory.experts_used};
    std::uint64_t data_size = directory.file_size - directory.data_start;
    std::vector<GgufTensorPlace>& tensors = directory.tensors;
    // Two tensors at one offset refuse the file whatever their order, so the
    // sort need not be stable.
    std::sort(tensors.begin(), tensors.end(),
              [](const GgufTensorPlace& a, const GgufTensorPlace& b) { return a.offset < b.offset; });
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        std::uint64_t offset = tensors[i].offset;
        std::uint64_t end = i + 1 < tensors.size() ? tensors[i + 1].offset : data_size;
        if (end > data_size || offset >= end) return std::nullopt;
        if (tensors[i].marked) shape.expert_bytes += end - offset;  // the sum stays below data_size
    }
    return shape;
}

}  // namespace

bool is_expert_tensor_name(std::string_view name) { return expert_pattern().search(name); }

std::optional<ModelShape> read_model_shape_of_open_file(int fd) {
    auto directory = read_gguf_directory(fd, is_expert_tensor_name);
    if (!directory) return std::nullopt;
    return shape_of(*directory);
}

std::optional<ModelShape> read_model_shape(const std::filesystem::path& path) {
    if (!has_gguf_extension(path)) return std::nullopt;
    auto fd = open_private_file(path);
    if (!fd) return std::nullopt;
    return read_model_shape_of_open_file(fd->get());
}

}  // namespace norl
