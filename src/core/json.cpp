/*
 * Parses JSON text into nlohmann values after two checks of its own, for a byte order mark and for
 * nesting depth, and writes values back as text. parse_json and parse_ordered_json go through
 * parse_with_checks, which adds duplicate-key detection as a parser callback. That in turn calls
 * parse_json_watched, which runs the checks and turns library exceptions into failed results.
 */
#include "core/json.h"

#include <exception>
#include <set>
#include <vector>

namespace norl {
namespace {

// What parsing stopped at, without the library's exception prefix.
std::string parse_error_text(const std::exception& error) {
    // Drops a leading library tag ending in "] " and keeps the rest, which says where parsing
    // stopped. Any other text passes unchanged.
    std::string_view text = error.what();
    if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string_view::npos)
        text.remove_prefix(end + 2);
    return std::string(text);
}

template <class J>
Result<J> parse_with_checks(std::string_view text, bool allow_duplicate_keys) {
    // Holds one set of seen keys per object still open, so {"a":{"a":1}} passes while
    // {"a":1,"a":2} sets duplicate. The callback returns true, so every parsed value is kept.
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
    auto value = parse_json_watched<J>(text, allow_duplicate_keys ? nullptr : watch_keys);
    // Any failure of the watched parse, including the byte order mark and depth refusals, is
    // reported here as plain invalid JSON.
    if (!value) return fail("invalid JSON");
    if (duplicate) return fail("duplicate key in JSON object");
    return value;
}

}  // namespace

bool nesting_within_limit(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    // Brackets count only outside strings, and a backslash makes the next character plain, so an
    // escaped quote does not end a string. A closer at depth zero is ignored, so the count never
    // goes below zero.
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

template <class J>
Result<J> parse_json_watched(std::string_view text, const typename J::parser_callback_t& watch) {
    // nlohmann would skip a leading byte order mark; it is not white space,
    // so a text that starts with one is not a JSON document here.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("parse error at line 1, column 1: byte order mark");
    // Counted before parsing, so that no deep value is ever built.
    if (!nesting_within_limit(text))
        return fail("parse error: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    try {
        return J::parse(text.begin(), text.end(), watch);
    } catch (const typename J::exception& error) {
        return fail(parse_error_text(error));
    }
}

// The template is defined only in this file, so both JSON types are instantiated here to match the
// extern declarations in the header.
template Result<Json> parse_json_watched<Json>(std::string_view, const Json::parser_callback_t&);
template Result<OrderedJson> parse_json_watched<OrderedJson>(std::string_view, const OrderedJson::parser_callback_t&);

Result<Json> parse_json(std::string_view text, bool allow_duplicate_keys) {
    return parse_with_checks<Json>(text, allow_duplicate_keys);
}

Result<OrderedJson> parse_ordered_json(std::string_view text, bool allow_duplicate_keys) {
    return parse_with_checks<OrderedJson>(text, allow_duplicate_keys);
}

std::string dump_compact(const Json& value) {
    // An indent of -1 gives a single line, and false leaves non-ASCII characters unescaped.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_pretty(const OrderedJson& value) {
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace norl
