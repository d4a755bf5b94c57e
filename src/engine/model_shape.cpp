#include "engine/model_shape.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/regex.h"
#include "core/utf8.h"
#include "engine/gguf_cursor.h"
#include "engine/model_format.h"
#include "platform/fd_io.h"
#include "platform/private_files.h"

namespace norl {

namespace {

const Regex& expert_pattern() {
    static const Regex pattern = Regex::compile_fixed(kExpertTensorPattern, {});
    return pattern;
}

struct TensorPlace {
    std::uint64_t offset;
    bool expert;
};

class ShapeScan {
public:
    ShapeScan(int fd, std::uint64_t file_size)
        : cursor_(fd, std::min(file_size, kGgufReadBudget)), shape_{.file_size = file_size} {}

    std::optional<ModelShape> run() {
        GgufCounts counts;
        if (!read_gguf_counts(cursor_, counts)) return std::nullopt;
        std::unordered_set<std::string> keys;
        for (std::uint64_t i = 0; i < counts.metadata; ++i) {
            if (!read_entry(keys)) return std::nullopt;
        }
        std::vector<TensorPlace> tensors;
        tensors.reserve(static_cast<std::size_t>(counts.tensors));
        for (std::uint64_t i = 0; i < counts.tensors; ++i) {
            if (!read_tensor(tensors)) return std::nullopt;
        }
        if (!sum_expert_bytes(tensors)) return std::nullopt;
        return shape_;
    }

private:
    bool read_entry(std::unordered_set<std::string>& keys) {
        std::string key;
        std::uint32_t type = 0;
        if (!read_gguf_key(cursor_, key) || !keys.insert(key).second || !cursor_.u32(type)) return false;
        if (key == "general.architecture") {
            std::string text;
            return type == kGgufString && cursor_.text(text, kGgufMaxArchitectureBytes) && is_valid_utf8(text);
        }
        if (key == "general.alignment" && type == kGgufUint32) {
            std::uint32_t value = 0;
            if (!cursor_.u32(value) || !is_power_of_two(value) || value > kGgufMaxAlignment) return false;
            alignment_ = value;
            return true;
        }
        bool expert_count = key.ends_with(".expert_count");
        if ((expert_count || key.ends_with(".expert_used_count")) && type == kGgufUint32) {
            return cursor_.u32(expert_count ? shape_.expert_count : shape_.experts_used);
        }
        return cursor_.skip_value(type);
    }

    bool read_tensor(std::vector<TensorPlace>& tensors) {
        std::string name;
        std::uint32_t dimensions = 0, type = 0;
        std::uint64_t offset = 0;
        if (!cursor_.text(name, kGgufMaxTensorNameBytes) || !cursor_.u32(dimensions) || dimensions < 1 ||
            dimensions > kGgufMaxDimensions || !cursor_.skip(8ull * dimensions) || !cursor_.u32(type) ||
            !cursor_.u64(offset)) {
            return false;
        }
        tensors.push_back({offset, is_expert_tensor_name(name)});
        return true;
    }

    // Each tensor reaches up to the next one's offset (the last one to the end
    // of the file); the expert tensors' reaches are summed.
    bool sum_expert_bytes(std::vector<TensorPlace>& tensors) {
        std::uint64_t data_start = 0;
        if (!align_up(cursor_.position(), alignment_, data_start) || data_start > shape_.file_size) return false;
        std::uint64_t data_size = shape_.file_size - data_start;
        // Two tensors at one offset refuse the file whatever their order, so
        // the sort need not be stable.
        std::sort(tensors.begin(), tensors.end(),
                  [](const TensorPlace& a, const TensorPlace& b) { return a.offset < b.offset; });
        for (std::size_t i = 0; i < tensors.size(); ++i) {
            std::uint64_t offset = tensors[i].offset;
            std::uint64_t end = i + 1 < tensors.size() ? tensors[i + 1].offset : data_size;
            if (offset % alignment_ != 0 || end > data_size || offset >= end) return false;
            if (tensors[i].expert) shape_.expert_bytes += end - offset;  // the sum stays below data_size
        }
        return true;
    }

    GgufCursor cursor_;
    ModelShape shape_;
    std::uint64_t alignment_ = kGgufDefaultAlignment;
};

}  // namespace

bool is_expert_tensor_name(std::string_view name) { return expert_pattern().search(name); }

std::optional<ModelShape> read_model_shape_of_open_file(int fd) {
    auto facts = file_facts(fd);
    if (!facts || facts->size < kGgufMinFileBytes || facts->size > kGgufMaxFileBytes || !read_gguf_header(fd)) {
        return std::nullopt;
    }
    return ShapeScan(fd, facts->size).run();
}

std::optional<ModelShape> read_model_shape(const std::filesystem::path& path) {
    if (!has_gguf_extension(path)) return std::nullopt;
    auto fd = open_private_file(path);
    if (!fd) return std::nullopt;
    return read_model_shape_of_open_file(fd->get());
}

}  // namespace norl
