/*
 * Connects the Decision and Facets records to the generic record helpers. Both readers use the
 * closed-record rules, the writers produce compact text, and the two decision readers share one
 * path. ReservedNull reads only null and writes only null.
 */
#include "model_gateway/automode/ledger_records.h"

namespace norl {

bool read_json_value(const Json& value, ReservedNull&, std::string& trail) {
    if (value.is_null()) return true;
    // Any other value fails, with this text left in the trail.
    trail = ": expected null";
    return false;
}

OrderedJson to_json_value(ReservedNull) { return nullptr; }

bool read_json_value(const Json& value, Facets& out, std::string& trail) {
    return read_closed_record(value, out, trail);
}

bool read_json_value(const Json& value, Decision& out, std::string& trail) {
    return read_closed_record(value, out, trail);
}

std::string write_decision_json(const Decision& decision) { return dump_compact(to_json_value(decision)); }

std::string facets_json_text(const Facets& facets) { return dump_compact(to_json_value(facets)); }

// Text that does not parse fails before any key is checked.
Result<Decision> decision_from_json(std::string_view text) { return decision_from_json_value(TRY(parse_json(text))); }

Result<Decision> decision_from_json_value(const Json& value) { return read_json_as<Decision>(value); }

}  // namespace norl
