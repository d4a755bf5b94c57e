#pragma once
// The check every model file passes before it is offered, started or
// loaded: a complete, self-consistent GGUF header within fixed limits
// (gguf_limits.h) and within what llama.cpp can load without aborting
// (llama_header_limits.h), whose architecture is one this program can chat
// with. Only the header and the tensor directory are read, never the tensor
// data.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engine/gguf_limits.h"

namespace norl {

inline constexpr std::string_view kOnlyGgufText = "Only GGUF files can be loaded by this engine.";
inline constexpr std::string_view kInvalidGgufText = "Invalid or unsupported GGUF header.";
inline constexpr std::string_view kCannotChatText =
    "This model cannot chat in this app. Choose the recommended Qwen chat model instead.";

struct GgufHeader {
    std::optional<std::string> architecture;  // ASCII lower-cased
};

// What one reading of a header and tensor directory keeps. The header check
// and the shape scan share this reading, so a rule against a hostile file
// is written once and both hold every file to it.
struct GgufTensorPlace {
    std::uint64_t offset = 0;
    std::uint64_t min_bytes = 0;  // one bit per element at the least
    bool marked = false;          // by the caller's name test
};
struct GgufDirectory {
    std::uint64_t file_size = 0;
    std::uint64_t alignment = kGgufDefaultAlignment;
    // The end of the tensor directory rounded up to the alignment; every
    // tensor's smallest possible data lies between it and the end of the file.
    std::uint64_t data_start = 0;
    std::optional<std::string> architecture;  // ASCII lower-cased
    // The last UINT32 values under keys ending with ".expert_count" and
    // ".expert_used_count"; 0 when there is none.
    std::uint32_t expert_count = 0;
    std::uint32_t experts_used = 0;
    std::vector<GgufTensorPlace> tensors;  // in directory order
};
using GgufTensorNameTest = bool (*)(std::string_view name);

// Reads the header and tensor directory of an open file from its start and
// marks the tensors whose names pass `mark` (none without one). Every
// refusal is kInvalidGgufText.
Result<GgufDirectory> read_gguf_directory(int fd, GgufTensorNameTest mark = nullptr);

// read_gguf_directory, keeping only the architecture.
Result<GgufHeader> read_gguf_header(int fd);

// The extension test, a private-file open and read_gguf_header; then refuses
// the T5 families.
Result<GgufHeader> check_gguf_model_file(const std::filesystem::path& path);

// True when the file name's extension is "gguf" in any ASCII case.
bool has_gguf_extension(const std::filesystem::path& path);

}  // namespace norl
