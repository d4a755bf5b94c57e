#include "core/json.h"

#include <set>
#include <vector>

namespace norl {
namespace {

template <class J>
Result<J> parse_with_checks(std::string_view text, bool allow_duplicate_keys) {
    // nlohmann would skip a leading byte order mark; it is not white space,
    // so a text that starts with one is not a JSON document here.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON");
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    typename J::parser_callback_t watch_keys =
        [&](int /*depth*/, typename J::parse_event_t event, J& parsed) {
            using Event = typename J::parse_event_t;
            if (event == Event::object_start) {
                open_objects.emplace_back();
            } else if (event == Event::object_end) {
                open_objects.pop_back();
            } else if (event == Event::key && !open_objects.empty()) {
                if (!open_objects.back().insert(parsed.template get<std::string>()).second) duplicate = true;
            }
            return true;
        };
    J value = J::parse(text.begin(), text.end(), allow_duplicate_keys ? nullptr : watch_keys,
                       /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("invalid JSON");
    if (duplicate) return fail("duplicate key in JSON object");
    return value;
}

}  // namespace

Result<Json> parse_json(std::string_view text, bool allow_duplicate_keys) {
    return parse_with_checks<Json>(text, allow_duplicate_keys);
}

Result<OrderedJson> parse_ordered_json(std::string_view text, bool allow_duplicate_keys) {
    return parse_with_checks<OrderedJson>(text, allow_duplicate_keys);
}

std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_pretty(const OrderedJson& value) {
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace norl
