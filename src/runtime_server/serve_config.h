#pragma once
// The one configuration line the runtime child reads from its parent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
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

// The keys in the order the parent writes them.
template <RecordOf<ServeConfig> R, class Visit>
void visit_fields(R& config, Visit&& visit) {
    visit("port", config.port, Presence::required);
    visit("token", config.token, Presence::required);
    visit("modelPath", config.model_path, Presence::required);
    visit("modelSha256", config.model_sha256, Presence::optional);
    visit("modelId", config.model_id, Presence::required);
    visit("embedPath", config.embed_path, Presence::optional);
    visit("slots", config.slots, Presence::optional);
    visit("queue", config.queue, Presence::optional);
    visit("slotCtx", config.slot_ctx, Presence::required);
    visit("idleSecs", config.idle_secs, Presence::required);
    visit("dataDir", config.data_dir, Presence::optional);
}

// The compact line the parent writes, without its line feed.
std::string write_serve_config(const ServeConfig& config);

// A JSON object with the keys above in any order (or an array of all their
// values in that order), with only white space around it, read strictly
// (runtime_server/json_fields.h). Unknown keys are skipped; a repeated
// listed key, a missing required key, a wrong type or an out-of-range
// number fails.
Result<ServeConfig> parse_serve_config(std::string_view line);

}  // namespace norl
