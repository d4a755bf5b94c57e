/*
 * Reads and writes the runtime's configuration line with the shared JSON record helpers, driven by
 * the visit_fields list for ServeConfig.
 */
#include "runtime_server/serve_config.h"

#include "runtime_server/json_fields.h"

namespace norl {

Result<ServeConfig> parse_serve_config(std::string_view line) {
    auto document = TRY(JsonDocument::parse(line));
    return read_listed_record<ServeConfig>(document, document.root(), "", "ServeConfig");
}

std::string write_serve_config(const ServeConfig& config) { return dump_compact(to_json_value(config)); }

}  // namespace norl
