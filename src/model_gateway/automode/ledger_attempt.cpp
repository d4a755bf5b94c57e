/*
 * Connects Ops, Attempt and Report to the shared JSON record reader and writer. Each read overload
 * delegates to read_closed_record, which follows the type's visit_fields list; the entry points
 * parse text, read parsed values or write an Attempt in the ledger's form.
 */
#include "model_gateway/automode/ledger_attempt.h"

#include "model_gateway/automode/ledger_json.h"

namespace norl {

bool read_json_value(const Json& value, Ops& out, std::string& trail) { return read_closed_record(value, out, trail); }

bool read_json_value(const Json& value, Attempt& out, std::string& trail) {
    return read_closed_record(value, out, trail);
}

bool read_json_value(const Json& value, Report& out, std::string& trail) {
    return read_closed_record(value, out, trail);
}

std::string write_attempt_json(const Attempt& attempt) { return dump_ledger_json(to_json_value(attempt)); }

// TRY returns a parse error at once; otherwise the parsed value goes through the same checks as
// attempt_from_value.
Result<Attempt> attempt_from_json(std::string_view text) { return attempt_from_value(TRY(parse_json(text))); }

Result<Attempt> attempt_from_value(const Json& value) { return read_json_as<Attempt>(value); }

Result<Report> report_from_value(const Json& value) { return read_json_as<Report>(value); }

}  // namespace norl
