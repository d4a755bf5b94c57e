#include "engine/model_format.h"

#include <unordered_set>
#include <vector>

#include "core/ascii.h"
#include "core/utf8.h"
#include "engine/gguf_cursor.h"
#include "engine/llama_header_limits.h"
#include "platform/fd_io.h"
#include "platform/private_files.h"

namespace norl {

namespace {

// ggml tensor types that a file may use; withdrawn numbers are refused.
bool is_known_tensor_type(std::uint32_t type) {
    return type <= 3 || (type >= 6 && type <= 30) || type == 34 || type == 35 || (type >= 39 && type <= 42);
}

struct TensorExtent {
    std::uint64_t offset;
    std::uint64_t min_bytes;  // one bit per element at the least
};

class HeaderCheck {
public:
    HeaderCheck(int fd, std::uint64_t file_size)
        : cursor_(fd, std::min(file_size, kGgufReadBudget)), file_size_(file_size) {}

    bool run() {
        GgufCounts counts;
        if (!read_gguf_counts(cursor_, counts)) return false;
        std::unordered_set<std::string> keys;
        for (std::uint64_t i = 0; i < counts.metadata; ++i) {
            if (!read_entry(keys)) return false;
        }
        std::unordered_set<std::string> names;
        std::vector<TensorExtent> tensors;
        for (std::uint64_t i = 0; i < counts.tensors; ++i) {
            if (!read_tensor(names, tensors)) return false;
        }
        std::uint64_t data_start = 0;
        if (!align_up(cursor_.position(), alignment_, data_start)) return false;
        for (const TensorExtent& tensor : tensors) {
            std::uint64_t end = 0;
            if (__builtin_add_overflow(data_start, tensor.offset, &end) ||
                __builtin_add_overflow(end, tensor.min_bytes, &end) || end > file_size_) {
                return false;
            }
        }
        return llama_limits_.hold(raw_architecture_);
    }

    std::optional<std::string> architecture() const { return architecture_; }

private:
    bool read_entry(std::unordered_set<std::string>& keys) {
        std::string key;
        std::uint32_t type = 0;
        if (!read_gguf_key(cursor_, key) || !keys.insert(key).second || !cursor_.u32(type)) return false;
        if (key == "general.architecture") {
            std::string text;
            if (type != kGgufString || !cursor_.text(text, kGgufMaxArchitectureBytes) || text.empty() ||
                text.find('\0') != std::string::npos || !is_valid_utf8(text)) {
                return false;
            }
            architecture_ = ascii_lower(text);
            raw_architecture_ = std::move(text);
            return true;
        }
        if (key == "general.alignment") {
            std::uint32_t value = 0;
            if (type != kGgufUint32 || !cursor_.u32(value) || !is_power_of_two(value) || value > kGgufMaxAlignment) {
                return false;
            }
            alignment_ = value;
            return true;
        }
        if (llama_limits_.wants(key, type)) return llama_limits_.read(key, type, cursor_);
        return cursor_.skip_value(type);
    }

    bool read_tensor(std::unordered_set<std::string>& names, std::vector<TensorExtent>& tensors) {
        std::string name;
        std::uint32_t dimensions = 0;
        if (!cursor_.text(name, kGgufMaxTensorNameBytes) || name.empty() || name.find('\0') != std::string::npos ||
            !names.insert(name).second || !cursor_.u32(dimensions) || dimensions < 1 ||
            dimensions > kGgufMaxDimensions) {
            return false;
        }
        std::uint64_t elements = 1;
        for (std::uint32_t d = 0; d < dimensions; ++d) {
            std::uint64_t extent = 0;
            if (!cursor_.u64(extent) || extent == 0 || __builtin_mul_overflow(elements, extent, &elements)) {
                return false;
            }
        }
        std::uint32_t type = 0;
        std::uint64_t offset = 0;
        if (elements >= (1ull << 63) || !cursor_.u32(type) || !is_known_tensor_type(type) || !cursor_.u64(offset) ||
            offset % alignment_ != 0) {
            return false;
        }
        tensors.push_back({offset, elements / 8 + (elements % 8 != 0)});
        return true;
    }

    GgufCursor cursor_;
    std::uint64_t file_size_;
    std::uint64_t alignment_ = kGgufDefaultAlignment;
    std::optional<std::string> architecture_;
    std::optional<std::string> raw_architecture_;  // as llama.cpp names its keys
    LlamaHeaderLimits llama_limits_;
};

Error invalid_header() { return Error{std::string(kInvalidGgufText)}; }

}  // namespace

Result<GgufHeader> read_gguf_header(int fd) {
    auto facts = file_facts(fd);
    if (!facts || !facts->regular || facts->size < kGgufMinFileBytes || facts->size > kGgufMaxFileBytes) {
        return std::unexpected(invalid_header());
    }
    HeaderCheck check(fd, facts->size);
    if (!check.run()) return std::unexpected(invalid_header());
    return GgufHeader{check.architecture()};
}

bool has_gguf_extension(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    std::size_t dot = name.rfind('.');
    // ".gguf" alone is a hidden name without extension, as is "..".
    if (dot == std::string::npos || dot == 0 || name == "..") return false;
    std::string extension = name.substr(dot + 1);
    return is_valid_utf8(extension) && equals_ignoring_ascii_case(extension, "gguf");
}

Result<GgufHeader> check_gguf_model_file(const std::filesystem::path& path) {
    if (!has_gguf_extension(path)) return fail(std::string(kOnlyGgufText));
    auto fd = open_private_file(path);
    if (!fd) return std::unexpected(invalid_header());
    GgufHeader header = TRY(read_gguf_header(fd->get()));
    if (header.architecture == "t5" || header.architecture == "mt5" || header.architecture == "t5encoder") {
        return fail(std::string(kCannotChatText));
    }
    return header;
}

}  // namespace norl
