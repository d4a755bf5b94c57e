#include "runtime_server/serve_config.h"

#include <array>
#include <set>

#include "runtime_server/json_fields.h"

namespace norl {
namespace {

template <class T>
Result<T> read_number(const OrderedJson& value, const std::string& where, std::string_view type_name) {
    return static_cast<T>(TRY(read_unsigned(value, std::numeric_limits<T>::max(), type_name, where)));
}

template <class T>
Result<std::optional<T>> read_optional_number(const OrderedJson& value, const std::string& where,
                                              std::string_view type_name) {
    return read_nullable(value, [&](const OrderedJson& v) { return read_number<T>(v, where, type_name); });
}

Result<std::optional<std::string>> read_optional_text(const OrderedJson& value, const std::string& where) {
    return read_nullable(value, [&](const OrderedJson& v) { return read_string(v, where); });
}

using Field = FieldReader<ServeConfig>;
constexpr std::array<Field, 11> fields{{
    {"port",
     [](ServeConfig& config, const JsonDocument&, const OrderedJson& value, const std::string& where) -> Result<void> {
         config.port = TRY(read_number<std::uint16_t>(value, where, "u16"));
         return {};
     }},
    {"token",
     [](ServeConfig& config, const JsonDocument&, const OrderedJson& value, const std::string& where) -> Result<void> {
         config.token = TRY(read_string(value, where));
         return {};
     }},
    {"modelPath",
     [](ServeConfig& config, const JsonDocument&, const OrderedJson& value, const std::string& where) -> Result<void> {
         config.model_path = TRY(read_string(value, where));
         return {};
     }},
    {"modelSha256",
     [](ServeConfig& config, const JsonDocument&, const OrderedJson& value, const std::string& where) -> Result<void> {
         config.model_sha256 = TRY(read_optional_text(value, where));
         return {};
     }},
    {"modelId",
     [](ServeConfig& config, const JsonDocument&, const OrderedJson& value, const std::string& where) -> Result<void> {
         config.model_id = TRY(read_string(value, where));
         return {};
     }},
    {"embedPath",
     [](ServeConfig& config, const JsonDocument&, const OrderedJson& value, const std::string& where) -> Result<void> {
         config.embed_path = TRY(read_optional_text(value, where));
         return {};
     }},
    {"slots",
     [](ServeConfig& config, const JsonDocument&, const OrderedJson& value, const std::string& where) -> Result<void> {
         config.slots = TRY(read_optional_number<std::uint32_t>(value, where, "u32"));
         return {};
     }},
    {"queue",
     [](ServeConfig& config, const JsonDocument&, const OrderedJson& value, const std::string& where) -> Result<void> {
         config.queue = TRY(read_optional_number<std::uint32_t>(value, where, "u32"));
         return {};
     }},
    {"slotCtx",
     [](ServeConfig& config, const JsonDocument&, const OrderedJson& value, const std::string& where) -> Result<void> {
         config.slot_ctx = TRY(read_number<std::uint32_t>(value, where, "u32"));
         return {};
     }},
    {"idleSecs",
     [](ServeConfig& config, const JsonDocument&, const OrderedJson& value, const std::string& where) -> Result<void> {
         config.idle_secs = TRY(read_number<std::uint64_t>(value, where, "u64"));
         return {};
     }},
    {"dataDir",
     [](ServeConfig& config, const JsonDocument&, const OrderedJson& value, const std::string& where) -> Result<void> {
         config.data_dir = TRY(read_optional_text(value, where));
         return {};
     }},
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

}  // namespace norl
