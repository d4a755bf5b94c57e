#pragma once
// Header values that llama.cpp checks with assertions while it loads a
// model: a file that breaks one of them ends the whole process during the
// load instead of failing it. The header check gathers these values and
// refuses such a file like any other bad header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/gguf_cursor.h"

namespace norl {

// Layers and experts that llama.cpp's model parameters hold at most
// (LLAMA_MAX_LAYERS and LLAMA_MAX_EXPERTS of the bundled source).
inline constexpr std::uint32_t kLlamaMaxLayers = 512;
inline constexpr std::uint32_t kLlamaMaxExperts = 1024;

class LlamaHeaderLimits {
public:
    // Keeps a UINT32 metadata value when it is one of the counts llama.cpp
    // checks.
    void note_count(const std::string& key, std::uint32_t value);
    // True when a metadata entry of another type is one whose value the
    // limits need.
    bool wants(std::string_view key, std::uint32_t type) const;
    // Reads such an entry's value; false when it cannot be read or already
    // breaks a limit on its own (a repeated token text).
    bool read(const std::string& key, std::uint32_t type, GgufCursor& cursor);
    // After the whole metadata: whether llama.cpp can load the header of
    // this architecture without tripping an assertion.
    bool hold(const std::optional<std::string>& architecture) const;

private:
    // A list of experts used per layer.
    struct ExpertsUsed {
        std::uint32_t most = 0;
        std::uint64_t layers = 0;
    };

    bool read_experts_used(const std::string& key, GgufCursor& cursor);
    bool read_token_texts(GgufCursor& cursor);
    std::optional<std::uint32_t> count(const std::string& architecture, std::string_view suffix) const;
    bool experts_hold(const std::string& architecture, std::uint32_t layers) const;

    std::unordered_map<std::string, std::uint32_t> counts_;
    std::unordered_map<std::string, ExpertsUsed> experts_used_;
    std::unordered_set<std::string> unknown_rope_scaling_;
};

}  // namespace norl
