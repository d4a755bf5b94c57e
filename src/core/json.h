#pragma once
// One JSON reader for stored files and wire input, and the writers.
//
// nlohmann's parser takes a repeated key silently (the last one wins); the
// strict reader refuses it, so a file edited into an ambiguous state is
// treated as damaged rather than read one way here and another elsewhere.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace norl {

using Json = nlohmann::json;                // keys sorted
using OrderedJson = nlohmann::ordered_json;  // keys in insertion order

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

}  // namespace norl
