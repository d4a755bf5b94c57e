#pragma once
// One JSON reader for stored files and wire input, and the writers.
//
// nlohmann's parser takes a repeated key silently (the last one wins); the
// strict reader refuses it, so a file edited into an ambiguous state is
// treated as damaged rather than read one way here and another elsewhere.
//
// Every text read as JSON goes through `parse_json_watched`, which refuses a
// leading byte order mark and nesting deeper than kMaxJsonDepth. Parsing
// itself needs no stack per level, but copying, printing, comparing and our
// own typed readers recurse once per level: the limit keeps every value we
// hold shallow enough for any thread's stack, sanitizers included.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

// The members of both JSON types are compiled once, in json_types.cpp, and
// not again in every file that uses them.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
extern template struct nlohmann::ordered_map<std::string, nlohmann::ordered_json>;

namespace norl {

using Json = nlohmann::json;                // keys sorted
using OrderedJson = nlohmann::ordered_json;  // keys in insertion order

// Arrays and objects nested at most this deep ("[[1]]" is 2) are read.
inline constexpr std::size_t kMaxJsonDepth = 512;

// True when no array or object in `text` lies deeper than kMaxJsonDepth.
// Brackets inside strings do not count; text that is not JSON may be
// counted loosely, the parser refuses it anyway.
bool nesting_within_limit(std::string_view text);

// Parses one JSON document (white space around it allowed) and hands every
// parse event to `watch` (which may be empty) as nlohmann's parser callback.
// Refuses a leading byte order mark, nesting deeper than kMaxJsonDepth,
// invalid JSON and trailing text; the error says where parsing stopped.
template <class J>
Result<J> parse_json_watched(std::string_view text, const typename J::parser_callback_t& watch);
extern template Result<Json> parse_json_watched<Json>(std::string_view, const Json::parser_callback_t&);
extern template Result<OrderedJson> parse_json_watched<OrderedJson>(std::string_view,
                                                                    const OrderedJson::parser_callback_t&);

// Parses one JSON document (white space around it allowed). Refuses invalid
// JSON, trailing text and, unless allow_duplicate_keys, a key repeated within
// one object.
Result<Json> parse_json(std::string_view text, bool allow_duplicate_keys = false);
Result<OrderedJson> parse_ordered_json(std::string_view text, bool allow_duplicate_keys = false);

// Compact, one line; invalid UTF-8 in strings becomes U+FFFD instead of
// throwing. With `Json`, object keys come out in ascending byte order.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Two-space indent, as stored files are written.
std::string dump_pretty(const OrderedJson& value);

// The text, or null when there is none.
inline Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace norl
