/*
 * Reads a GGUF header and tensor directory once, through a cursor that never reads past a fixed
 * budget, and keeps what the header check and the shape scan both need. DirectoryRead reads the
 * metadata entries, then the tensor entries, then checks every tensor's smallest data against the
 * file, and finally asks the llama limits to accept what they noted. Each refusal along the way
 * turns into the same invalid-header error. check_gguf_model_file adds the extension test, the
 * private open and the refusal of the T5 architectures on top of this reading.
 */
#include "engine/model_format.h"

#include <unordered_set>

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

class DirectoryRead {
public:
    DirectoryRead(int fd, std::uint64_t file_size, GgufTensorNameTest mark)
        : cursor_(fd, std::min(file_size, kGgufReadBudget)), mark_(mark) {
        directory_.file_size = file_size;
    }

    // The metadata comes first because general.alignment must be known before read_tensor checks
    // each offset against it.
    bool run() {
        GgufCounts counts;
        if (!read_gguf_counts(cursor_, counts)) return false;
        // A key seen twice refuses the file.
        std::unordered_set<std::string> keys;
        for (std::uint64_t i = 0; i < counts.metadata; ++i) {
            if (!read_entry(keys)) return false;
        }
        std::unordered_set<std::string> names;
        directory_.tensors.reserve(static_cast<std::size_t>(counts.tensors));
        for (std::uint64_t i = 0; i < counts.tensors; ++i) {
            if (!read_tensor(names)) return false;
        }
        // The tensor data starts at the end of the directory, rounded up to the alignment.
        if (!align_up(cursor_.position(), directory_.alignment, directory_.data_start)) return false;
        for (const GgufTensorPlace& tensor : directory_.tensors) {
            std::uint64_t end = 0;
            // Every tensor's start plus its smallest data must lie within the file, and an
            // overflowing sum refuses it as well.
            if (__builtin_add_overflow(directory_.data_start, tensor.offset, &end) ||
                __builtin_add_overflow(end, tensor.min_bytes, &end) || end > directory_.file_size) {
                return false;
            }
        }
        return llama_limits_.hold(raw_architecture_);
    }

    GgufDirectory take() { return std::move(directory_); }

private:
    bool read_entry(std::unordered_set<std::string>& keys) {
        std::string key;
        std::uint32_t type = 0;
        if (!read_gguf_key(cursor_, key) || !keys.insert(key).second || !cursor_.u32(type)) return false;
        // Either key with the wrong value type refuses the file instead of being skipped.
        if (key == "general.architecture") return type == kGgufString && read_architecture();
        if (key == "general.alignment") return type == kGgufUint32 && read_alignment();
        // Every other UINT32 entry goes to read_count, so the llama limits see those values only
        // through note_count.
        if (type == kGgufUint32) return read_count(key);
        if (llama_limits_.wants(key, type)) return llama_limits_.read(key, type, cursor_);
        return cursor_.skip_value(type);
    }

    bool read_architecture() {
        std::string text;
        // The architecture must be non-empty, within its byte bound, free of NUL bytes and valid
        // UTF-8.
        if (!cursor_.text(text, kGgufMaxArchitectureBytes) || text.empty() || text.find('\0') != std::string::npos ||
            !is_valid_utf8(text)) {
            return false;
        }
        // The lower-cased copy serves comparisons such as the T5 test, while the text as written
        // is kept for the llama limits.
        directory_.architecture = ascii_lower(text);
        raw_architecture_ = std::move(text);
        return true;
    }

    bool read_alignment() {
        std::uint32_t value = 0;
        // The alignment must be a power of two within the bound, because offsets are checked
        // against it and the data start is rounded up to it.
        if (!cursor_.u32(value) || !is_power_of_two(value) || value > kGgufMaxAlignment) return false;
        directory_.alignment = value;
        return true;
    }

    // Any other UINT32 entry: the expert counts of the shape, and the counts
    // llama.cpp checks while it loads.
    bool read_count(const std::string& key) {
        std::uint32_t value = 0;
        if (!cursor_.u32(value)) return false;
        if (key.ends_with(".expert_count")) directory_.expert_count = value;
        if (key.ends_with(".expert_used_count")) directory_.experts_used = value;
        llama_limits_.note_count(key, value);
        return true;
    }

    bool read_tensor(std::unordered_set<std::string>& names) {
        std::string name;
        std::uint32_t dimensions = 0;
        // Names must be non-empty, free of NUL bytes and unique, and the dimension count must be
        // between 1 and the maximum.
        if (!cursor_.text(name, kGgufMaxTensorNameBytes) || name.empty() || name.find('\0') != std::string::npos ||
            !names.insert(name).second || !cursor_.u32(dimensions) || dimensions < 1 ||
            dimensions > kGgufMaxDimensions) {
            return false;
        }
        std::uint64_t elements = 1;
        for (std::uint32_t d = 0; d < dimensions; ++d) {
            std::uint64_t extent = 0;
            // A zero extent or an element count that overflows 64 bits refuses the tensor.
            if (!cursor_.u64(extent) || extent == 0 || __builtin_mul_overflow(elements, extent, &elements)) {
                return false;
            }
        }
        std::uint32_t type = 0;
        std::uint64_t offset = 0;
        // The tensor is refused for 2^63 or more elements, an unknown type or an offset that is
        // not a multiple of the alignment.
        if (elements >= (1ull << 63) || !cursor_.u32(type) || !is_known_tensor_type(type) || !cursor_.u64(offset) ||
            offset % directory_.alignment != 0) {
            return false;
        }
        directory_.tensors.push_back(
            {offset, elements / 8 + (elements % 8 != 0), mark_ != nullptr && mark_(name)});
        return true;
    }

    GgufCursor cursor_;
    GgufTensorNameTest mark_;
    GgufDirectory directory_;
    std::optional<std::string> raw_architecture_;  // as llama.cpp names its keys
    LlamaHeaderLimits llama_limits_;
};

Error invalid_header() { return Error{std::string(kInvalidGgufText)}; }

}  // namespace

Result<GgufDirectory> read_gguf_directory(int fd, GgufTensorNameTest mark) {
    auto facts = file_facts(fd);
    // Only regular files within the minimum and maximum sizes are read at all.
    if (!facts || !facts->regular || facts->size < kGgufMinFileBytes || facts->size > kGgufMaxFileBytes) {
        return std::unexpected(invalid_header());
    }
    DirectoryRead read(fd, facts->size, mark);
    if (!read.run()) return std::unexpected(invalid_header());
    return read.take();
}

Result<GgufHeader> read_gguf_header(int fd) {
    GgufDirectory directory = TRY(read_gguf_directory(fd));
    return GgufHeader{std::move(directory.architecture)};
}

// For example, "model.GGUF" passes, while ".gguf" (the dot comes first) and "model." (empty
// extension) do not.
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
    // The comparison uses the lower-cased architecture, so any ASCII case of these names is
    // refused.
    if (header.architecture == "t5" || header.architecture == "mt5" || header.architecture == "t5encoder") {
        return fail(std::string(kCannotChatText));
    }
    return header;
}

}  // namespace norl
