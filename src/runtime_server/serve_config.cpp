#include "runtime_server/serve_config.h"

#include <array>
#include <set>

#include "runtime_server/json_fields.h"

namespace norl {
namespace {

using Field = FieldReader<ServeConfig>;
using Config = ServeConfig;
constexpr std::array<Field, 11> fields{{
    {"port", store_field<Config, &Config::port, read_u16>},
    {"token", store_field<Config, &Config::token, read_string>},
    {"modelPath", store_field<Config, &Config::model_path, read_string>},
    {"modelSha256", store_field<Config, &Config::model_sha256, read_or_null<read_string>>},
    {"modelId", store_field<Config, &Config::model_id, read_string>},
    {"embedPath", store_field<Config, &Config::embed_path, read_or_null<read_string>>},
    {"slots", store_field<Config, &Config::slots, read_or_null<read_u32>>},
    {"queue", store_field<Config, &Config::queue, read_or_null<read_u32>>},
    {"slotCtx", store_field<Config, &Config::slot_ctx, read_u32>},
    {"idleSecs", store_field<Config, &Config::idle_secs, read_u64>},
    {"dataDir", store_field<Config, &Config::data_dir, read_or_null<read_string>>},
}};

constexpr std::array<std::string_view, 6> required_keys{"port", "token", "modelPath", "modelId", "slotCtx", "idleSecs"};

}  // namespace

Result<ServeConfig> parse_serve_config(std::string_view line) {
    auto document = TRY(JsonDocument::parse(line));
    const OrderedJson& root = document.root();
    ServeConfig config;
    if (root.is_array()) {
        TRY(read_positional<ServeConfig>(config, document, root, "", fields, fields.size(), "ServeConfig"));
        return config;
    }
    if (!root.is_object()) return std::unexpected(invalid_type(root, "struct ServeConfig", ""));
    std::set<std::string_view> seen;
    TRY(read_fields<ServeConfig>(config, document, root, "", fields, seen));
    for (auto key : required_keys) {
        if (!seen.contains(key)) return std::unexpected(missing_field(key, ""));
    }
    return config;
}

std::string write_serve_config(const ServeConfig& config) { return dump_compact(to_json_value(config)); }

}  // namespace norl
