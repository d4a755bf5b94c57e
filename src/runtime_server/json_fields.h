#pragma once
// Reading the runtime's wire records strictly: every value must have the
// declared type (no quoted numbers, no fractions for whole numbers, no
// values out of range), a declared key may appear once per object, and
// undeclared keys are skipped. Error texts say what was found, what was
// expected and where.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/release_check.h"
#include "core/result.h"

namespace norl {

// A parsed JSON text that remembers which keys an object held more than
// once (the document keeps the first position and the last value).
class JsonDocument {
public:
    // Refuses invalid JSON, invalid UTF-8, anything but white space after
    // the value and what every reader refuses (parse_json_watched: a byte
    // order mark, deep nesting); the error describes where parsing stopped.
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

// "data did not match any variant of untagged enum <enum_name> at `<where>`"
Error no_variant(std::string_view enum_name, std::string_view where);

// A text, or an array of texts; else the untagged-value error of `enum_name`.
Result<std::vector<std::string>> read_text_or_texts(const OrderedJson& value, std::string_view enum_name,
                                                    std::string_view where);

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

// The strict reader of each member type of records that list their keys
// with visit_fields (core/json_record.h).
template <class T>
inline constexpr auto read_as = nullptr;
template <>
inline constexpr auto read_as<std::uint16_t> = &read_u16;
template <>
inline constexpr auto read_as<std::uint32_t> = &read_u32;
template <>
inline constexpr auto read_as<std::uint64_t> = &read_u64;
template <>
inline constexpr auto read_as<std::string> = &read_string;

template <class T>
Result<void> read_member(const OrderedJson& value, T& out, std::string_view where) {
    out = TRY(read_as<T>(value, where));
    return {};
}

template <class T>
Result<void> read_member(const OrderedJson& value, std::optional<T>& out, std::string_view where) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    return read_member(value, out.emplace(), where);
}

struct ListedKey {
    std::string_view key;
    Presence presence = Presence::optional;
};

// The keys of a record in the order its visit_fields lists them.
template <JsonRecord Record>
const std::vector<ListedKey>& listed_keys() {
    static const std::vector<ListedKey> keys = [] {
        std::vector<ListedKey> listed;
        Record record{};
        visit_fields(record, [&](const char* key, auto&, Presence presence) { listed.push_back({key, presence}); });
        return listed;
    }();
    return keys;
}

// Reads the value of the record's listed field number `index`.
template <JsonRecord Record, std::size_t index>
Result<void> read_listed_field(Record& record, const JsonDocument&, const OrderedJson& value,
                               const std::string& where) {
    Result<void> read;
    std::size_t at = 0;
    visit_fields(record, [&](const char*, auto& member, Presence) {
        if (at++ == index) read = read_member(value, member, where);
    });
    return read;
}

// The most fields a record read by read_listed_record may list.
inline constexpr std::size_t kMaxListedFields = 32;

// The field readers of a record, made from its visit_fields.
template <JsonRecord Record>
std::span<const FieldReader<Record>> listed_field_readers() {
    static const std::vector<FieldReader<Record>> readers = [] {
        constexpr auto by_index = []<std::size_t... index>(std::index_sequence<index...>) {
            return std::array{&read_listed_field<Record, index>...};
        }(std::make_index_sequence<kMaxListedFields>{});
        const auto& keys = listed_keys<Record>();
        RELEASE_CHECK(keys.size() <= kMaxListedFields, "a record outgrew kMaxListedFields");
        std::vector<FieldReader<Record>> list;
        for (std::size_t i = 0; i < keys.size(); ++i) list.push_back({keys[i].key, by_index[i]});
        return list;
    }();
    return readers;
}

// Reads a record that lists its keys with visit_fields: an object holding
// the listed keys in any order (each at most once, every required one
// present, other keys skipped), or an array of all the listed values in
// listed order. `record_name` names the record in errors.
template <JsonRecord Record>
Result<Record> read_listed_record(const JsonDocument& document, const OrderedJson& value, const std::string& path,
                                  std::string_view record_name) {
    auto readers = listed_field_readers<Record>();
    Record record{};
    if (value.is_array()) {
        TRY(read_positional<Record>(record, document, value, path, readers, readers.size(), record_name));
        return record;
    }
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct " + std::string(record_name), path));
    std::set<std::string_view> seen;
    TRY(read_fields<Record>(record, document, value, path, readers, seen));
    for (const ListedKey& listed : listed_keys<Record>()) {
        if (listed.presence == Presence::required && !seen.contains(listed.key))
            return std::unexpected(missing_field(listed.key, path));
    }
    return record;
}

}  // namespace norl
