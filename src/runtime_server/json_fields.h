#pragma once
// Reading the runtime's wire records strictly: every value must have the
// declared type (no quoted numbers, no fractions for whole numbers, no
// values out of range), a declared key may appear once per object, and
// undeclared keys are skipped. Error texts say what was found, what was
// expected and where.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "core/result.h"

namespace norl {

// A parsed JSON text that remembers which keys an object held more than
// once (the document keeps the first position and the last value).
class JsonDocument {
public:
    // Refuses invalid JSON, invalid UTF-8 and anything but white space
    // after the value; the error describes where parsing stopped.
    static Result<JsonDocument> parse(std::string_view text);

    const OrderedJson& root() const { return root_; }
    // `object_path` names an object as a JSON pointer ("" is the root).
    bool repeated(const std::string& object_path, const std::string& key) const;

private:
    OrderedJson root_;
    std::set<std::pair<std::string, std::string>> repeated_keys_;
};

// The JSON pointer of a member or element below `parent`.
std::string child_path(std::string_view parent, std::string_view key);
std::string child_path(std::string_view parent, std::size_t index);

// "invalid type: <what was found>, expected <expected> at `<where>`"
Error invalid_type(const OrderedJson& value, std::string_view expected, std::string_view where);
// "<message> at `<where>`"
Error field_error(std::string_view message, std::string_view where);
Error duplicate_field(std::string_view key, std::string_view where);
Error missing_field(std::string_view key, std::string_view where);

// Whole numbers within [0, max]; `type_name` is "u16", "u32" or "u64".
Result<std::uint64_t> read_unsigned(const OrderedJson& value, std::uint64_t max, std::string_view type_name,
                                    std::string_view where);
Result<std::uint16_t> read_u16(const OrderedJson& value, std::string_view where);
Result<std::uint32_t> read_u32(const OrderedJson& value, std::string_view where);
Result<std::uint64_t> read_u64(const OrderedJson& value, std::string_view where);
Result<std::int32_t> read_i32(const OrderedJson& value, std::string_view where);
// Any JSON number, narrowed to 32 bits.
Result<float> read_f32(const OrderedJson& value, std::string_view where);
Result<bool> read_bool(const OrderedJson& value, std::string_view where);
Result<std::string> read_string(const OrderedJson& value, std::string_view where);

// Null reads as none; anything else through `read`.
template <auto read>
auto read_or_null(const OrderedJson& value, std::string_view where)
    -> Result<std::optional<typename decltype(read(value, where))::value_type>> {
    if (value.is_null()) return std::nullopt;
    auto read_value = read(value, where);
    if (!read_value) return std::unexpected(std::move(read_value).error());
    return std::optional(std::move(*read_value));
}

// One declared key of a record and how its value is read into the record.
template <class Record>
struct FieldReader {
    std::string_view key;
    Result<void> (*read)(Record& record, const JsonDocument& document, const OrderedJson& value,
                         const std::string& where);
};

// The reader of a field whose value `read` turns into `member` as it is.
template <class Record, auto member, auto read>
Result<void> store_field(Record& record, const JsonDocument&, const OrderedJson& value, const std::string& where) {
    record.*member = TRY(read(value, where));
    return {};
}

// Reads the members of the object at `path` that `fields` declares, in the
// document's order, skipping the others; records the keys read in `seen`.
template <class Record>
Result<void> read_fields(Record& record, const JsonDocument& document, const OrderedJson& object,
                         const std::string& path, std::span<const FieldReader<Record>> fields,
                         std::set<std::string_view>& seen) {
    for (const auto& [key, value] : object.items()) {
        for (const auto& field : fields) {
            if (field.key != key) continue;
            if (document.repeated(path, key)) return std::unexpected(duplicate_field(key, path));
            TRY(field.read(record, document, value, child_path(path, key)));
            seen.insert(field.key);
        }
    }
    return {};
}

// Reads a record written as an array of its values in declared order; the
// array must hold at least `min_length` and at most all of them.
template <class Record>
Result<void> read_positional(Record& record, const JsonDocument& document, const OrderedJson& array,
                             const std::string& path, std::span<const FieldReader<Record>> fields,
                             std::size_t min_length, std::string_view record_name) {
    if (array.size() < min_length || array.size() > fields.size()) {
        return std::unexpected(field_error("invalid length " + std::to_string(array.size()) + ", expected struct " +
                                               std::string(record_name) + " with " + std::to_string(fields.size()) +
                                               " elements",
                                           path));
    }
    for (std::size_t i = 0; i < array.size(); ++i)
        TRY(fields[i].read(record, document, array[i], child_path(path, i)));
    return {};
}

}  // namespace norl
