#pragma once
// The one configuration line the runtime child reads from its parent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace norl {

struct ServeConfig {
    std::uint16_t port = 0;  // 0 lets the system choose
    std::string token;
    std::string model_path;
    std::optional<std::string> model_sha256;
    std::string model_id;
    std::optional<std::string> embed_path;
    std::optional<std::uint32_t> slots;
    std::optional<std::uint32_t> queue;  // none: 4 x slots
    std::uint32_t slot_ctx = 0;
    std::uint64_t idle_secs = 0;  // 0 never unloads
    std::optional<std::string> data_dir;
};

// A JSON object with the keys port, token, modelPath, modelSha256, modelId,
// embedPath, slots, queue, slotCtx, idleSecs and dataDir in any order (or an
// array of the eleven values in that order), with only white space around
// it. Unknown keys are skipped; a repeated or missing required key, a
// wrong type or an out-of-range number fails.
Result<ServeConfig> parse_serve_config(std::string_view line);

}  // namespace norl
