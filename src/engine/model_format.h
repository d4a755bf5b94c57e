#pragma once
// The check every model file passes before it is offered, started or
// loaded: a complete, self-consistent GGUF header within fixed limits
// (gguf_limits.h) and within what llama.cpp can load without aborting
// (llama_header_limits.h), whose architecture is one this program can chat
// with. Only the header and the tensor directory are read, never the tensor
// data.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace norl {

inline constexpr std::string_view kOnlyGgufText = "Only GGUF files can be loaded by this engine.";
inline constexpr std::string_view kInvalidGgufText = "Invalid or unsupported GGUF header.";
inline constexpr std::string_view kCannotChatText =
    "This model cannot chat in this app. Choose the recommended Qwen chat model instead.";

struct GgufHeader {
    std::optional<std::string> architecture;  // ASCII lower-cased
};

// Reads the header of an open file from its start. Every refusal is
// kInvalidGgufText.
Result<GgufHeader> read_gguf_header(int fd);

// The extension test, a private-file open and read_gguf_header; then refuses
// the T5 families.
Result<GgufHeader> check_gguf_model_file(const std::filesystem::path& path);

// True when the file name's extension is "gguf" in any ASCII case.
bool has_gguf_extension(const std::filesystem::path& path);

}  // namespace norl
