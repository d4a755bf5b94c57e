/*
 * Parses JSON while watching the parser's events, so it can remember which keys occurred twice in
 * each object path. It also supplies the strict scalar readers and error texts that the record
 * readers build on. JsonDocument::parse keeps a stack of open containers whose JSON pointer paths
 * come from child_path. Repeated keys go into a set that read_fields later queries through
 * repeated.
 */
#include "runtime_server/json_fields.h"

#include <limits>
#include <vector>

namespace norl {
namespace {

// One open object or array while parsing, to name the object a repeated
// key belongs to.
struct OpenContainer {
    std::string path;
    bool is_array = false;
    // The index the next array element will get; it advances each time a value or nested container
    // ends.
    std::size_t next_index = 0;
    std::string last_key = {};
    // The keys met so far in this object, so a repeat can be told from a first occurrence.
    std::set<std::string> keys = {};
};

// At most this many nesting levels get real paths. A container opened while this many are already
// open, and everything inside it, is untracked.
constexpr std::size_t kTrackedDepth = 8;
// Not a JSON pointer, so no record path ever equals it.
const std::string untracked = "untracked";

// Escapes a key for a JSON pointer: ~ becomes ~0 and / becomes ~1, so "a/b~" gives "a~1b~0".
std::string pointer_token(std::string_view key) {
    std::string token;
    for (char c : key) {
        if (c == '~') token += "~0";
        else if (c == '/') token += "~1";
        else token += c;
    }
    return token;
}

}  // namespace

Result<JsonDocument> JsonDocument::parse(std::string_view text) {
    JsonDocument document;
    // For example, in {"a":[{"b":1,"b":2}]} the containers get the paths "", "/a" and "/a/0", and
    // the pair ("/a/0", "b") is recorded as repeated.
    std::vector<OpenContainer> open;
    // The path a value starting now will have. Records are read only near
    // the top, so deeper containers are not tracked (which also keeps deeply
    // nested input from costing time in the square of its depth).
    auto path_of_next_value = [&]() -> std::string {
        if (open.empty()) return "";
        auto& parent = open.back();
        if (open.size() >= kTrackedDepth) return untracked;
        return parent.is_array ? child_path(parent.path, parent.next_index) : child_path(parent.path, parent.last_key);
    };
    auto value_finished = [&] {
        if (!open.empty() && open.back().is_array) ++open.back().next_index;
    };
    OrderedJson::parser_callback_t watch = [&](int, OrderedJson::parse_event_t event, OrderedJson& parsed) {
        using Event = OrderedJson::parse_event_t;
        switch (event) {
            case Event::object_start:
            case Event::array_start:
                // The new container's path is taken before it is pushed, so it comes from its
                // parent's last key or next index.
                open.push_back(OpenContainer{.path = path_of_next_value(), .is_array = event == Event::array_start});
                break;
            case Event::object_end:
            case Event::array_end:
                // Closing a container counts as finishing one value of its parent array.
                open.pop_back();
                value_finished();
                break;
            case Event::key: {
                auto& object = open.back();
                // Keys of untracked objects are not remembered, so repeats inside them are never
                // reported.
                if (object.path == untracked) break;
                object.last_key = parsed.get<std::string>();
                // The second and later occurrences of a key record the pair. The set keeps one
                // entry however many repeats there are.
                if (!object.keys.insert(object.last_key).second)
                    document.repeated_keys_.emplace(object.path, object.last_key);
                break;
            }
            case Event::value:
                value_finished();
                break;
        }
        return true;
    };
    document.root_ = TRY(parse_json_watched<OrderedJson>(text, watch));
    return document;
}

bool JsonDocument::repeated(const std::string& object_path, const std::string& key) const {
    return repeated_keys_.contains({object_path, key});
}

std::string child_path(std::string_view parent, std::string_view key) {
    return std::string(parent) + "/" + pointer_token(key);
}

std::string child_path(std::string_view parent, std::size_t index) {
    return std::string(parent) + "/" + std::to_string(index);
}

// Without a location the message stands alone, as at the root, where the path is empty.
Error field_error(std::string_view message, std::string_view where) {
    std::string text(message);
    if (!where.empty()) text += " at `" + std::string(where) + "`";
    return Error{std::move(text)};
}

// For example, the number 5 where a string is wanted at /model gives "invalid type: integer `5`,
// expected a string at `/model`". Objects, and any type not listed, are reported as map.
Error invalid_type(const OrderedJson& value, std::string_view expected, std::string_view where) {
    std::string found;
    switch (value.type()) {
        case OrderedJson::value_t::null: found = "null"; break;
        case OrderedJson::value_t::boolean: found = "boolean `" + value.dump() + "`"; break;
        case OrderedJson::value_t::number_integer:
        case OrderedJson::value_t::number_unsigned: found = "integer `" + value.dump() + "`"; break;
        case OrderedJson::value_t::number_float: found = "floating point `" + value.dump() + "`"; break;
        case OrderedJson::value_t::string: found = "string " + dump_compact(value); break;
        case OrderedJson::value_t::array: found = "sequence"; break;
        default: found = "map"; break;
    }
    return field_error("invalid type: " + found + ", expected " + std::string(expected), where);
}

Error duplicate_field(std::string_view key, std::string_view where) {
    return field_error("duplicate field `" + std::string(key) + "`", where);
}

Error missing_field(std::string_view key, std::string_view where) {
    return field_error("missing field `" + std::string(key) + "`", where);
}

Error no_variant(std::string_view enum_name, std::string_view where) {
    return field_error("data did not match any variant of untagged enum " + std::string(enum_name), where);
}

Result<std::vector<std::string>> read_text_or_texts(const OrderedJson& value, std::string_view enum_name,
                                                    std::string_view where) {
    // A single string becomes a one-element list. An empty array gives an empty list, which is
    // left for the caller to refuse. Any non-string element fails the whole value.
    if (value.is_string()) return std::vector{value.get<std::string>()};
    if (!value.is_array()) return std::unexpected(no_variant(enum_name, where));
    std::vector<std::string> texts;
    for (const auto& element : value) {
        if (!element.is_string()) return std::unexpected(no_variant(enum_name, where));
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

Result<std::uint64_t> read_unsigned(const OrderedJson& value, std::uint64_t max, std::string_view type_name,
                                    std::string_view where) {
    // Unsigned numbers are checked against max. A signed integer is accepted only when it equals
    // zero. Fractions and non-numbers are a type error.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number <= max) return number;
    } else if (value.is_number_integer()) {
        if (value.get<std::int64_t>() == 0) return 0;  // written as -0
    } else {
        return std::unexpected(invalid_type(value, type_name, where));
    }
    // For example, 70000 read as u16 gives "invalid value: integer `70000`, expected u16", and -3
    // gives the same form of message.
    return std::unexpected(
        field_error("invalid value: integer `" + value.dump() + "`, expected " + std::string(type_name), where));
}

Result<std::uint16_t> read_u16(const OrderedJson& value, std::string_view where) {
    return static_cast<std::uint16_t>(TRY(read_unsigned(value, UINT16_MAX, "u16", where)));
}

Result<std::uint32_t> read_u32(const OrderedJson& value, std::string_view where) {
    return static_cast<std::uint32_t>(TRY(read_unsigned(value, UINT32_MAX, "u32", where)));
}

Result<std::uint64_t> read_u64(const OrderedJson& value, std::string_view where) {
    return read_unsigned(value, UINT64_MAX, "u64", where);
}

Result<std::int32_t> read_i32(const OrderedJson& value, std::string_view where) {
    // Fractions fail as a type error. Whole numbers outside the int32 range, such as 3000000000,
    // fail as an invalid value.
    if (!value.is_number_integer()) return std::unexpected(invalid_type(value, "i32", where));
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return static_cast<std::int32_t>(number);
    } else {
        auto number = value.get<std::int64_t>();
        if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max())
            return static_cast<std::int32_t>(number);
    }
    return std::unexpected(field_error("invalid value: integer `" + value.dump() + "`, expected i32", where));
}

Result<float> read_f32(const OrderedJson& value, std::string_view where) {
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f32", where));
    // Integers are accepted too; the value passes through double before it is narrowed to float.
    return static_cast<float>(value.get<double>());
}

Result<bool> read_bool(const OrderedJson& value, std::string_view where) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean", where));
    return value.get<bool>();
}

Result<std::string> read_string(const OrderedJson& value, std::string_view where) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string", where));
    return value.get<std::string>();
}

}  // namespace norl
