#pragma once
// Typed reads and writes of the records of stored JSON files.
//
// A record lists its keys once, in written order, with a `visit_fields`
// overload in namespace norl (found by argument-dependent lookup):
//
//     template <RecordOf<Snooze> R, class Visit>
//     void visit_fields(R& snooze, Visit&& visit) {
//         visit("version", snooze.version, Presence::required);
//         visit("until", snooze.until, Presence::optional);
//     }
//
// and the reader and the writer both follow that list. Reading is strict on
// types and lenient on keys: an unknown key is skipped, an optional key that
// is absent keeps the member's value, a required one that is absent fails.
// Null stands for "absent" only in a std::optional member; anywhere else it
// is a wrong type. A type with its own rules supplies its own
// `read_json_value` / `to_json_value` overloads beside its `visit_fields`;
// a record that also accepts the array form of its values says so with a
// `read_json_value` overload that calls `read_record_in_either_form`.
//
// Which reader: this one for the stored files (parsed with parse_json, so a
// repeated key anywhere is refused; errors name the place as a trail). The
// runtime child's wire records, its configuration line and request bodies,
// use the strict field reader of runtime_server/json_fields.h instead
// (read_listed_record follows the same visit_fields list): its errors say
// what was found, what was expected and where, as the child's API reports
// them, and a repeated key fails only when the record lists it.
#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/concat.h"
#include "core/json.h"

namespace norl {

enum class Presence { required, optional };

// Lets one visit_fields template serve both const and mutable records.
template <class Record, class Plain>
concept RecordOf = std::is_same_v<std::remove_const_t<Record>, Plain>;

template <class Record>
concept JsonRecord = requires(Record& record) {
    visit_fields(record, [](const char*, auto&, Presence) {});
};

// On failure `trail` names the place, such as "models[2].checked".
inline bool read_json_value(const Json& value, bool& out, std::string& trail) {
    if (!value.is_boolean()) {
        trail = ": expected true or false";
        return false;
    }
    out = value.get<bool>();
    return true;
}

inline bool read_json_value(const Json& value, std::string& out, std::string& trail) {
    if (!value.is_string()) {
        trail = ": expected a text";
        return false;
    }
    out = value.get<std::string>();
    return true;
}

inline bool read_json_value(const Json& value, double& out, std::string& trail) {
    if (!value.is_number()) {
        trail = ": expected a number";
        return false;
    }
    out = value.get<double>();
    return true;
}

// Any number, integer or fraction, narrowed to 32 bits. One beyond the
// 32-bit range (only a hand-edited file brings one) is read as the largest
// finite value of its sign, so that every value held can be written back as
// the same number.
inline bool read_json_value(const Json& value, float& out, std::string& trail) {
    if (!value.is_number()) {
        trail = ": expected a number";
        return false;
    }
    constexpr double kLargest = std::numeric_limits<float>::max();
    out = static_cast<float>(std::clamp(value.get<double>(), -kLargest, kLargest));
    return true;
}

template <class Unsigned>
    requires std::is_unsigned_v<Unsigned> && (!std::same_as<Unsigned, bool>)
bool read_json_value(const Json& value, Unsigned& out, std::string& trail) {
    // Only whole numbers: 1.0 is refused like a text would be.
    bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= std::numeric_limits<Unsigned>::max()
                : value.is_number_integer() ? value.get<std::int64_t>() >= 0 &&
                                                  static_cast<std::uint64_t>(value.get<std::int64_t>()) <=
                                                      std::numeric_limits<Unsigned>::max()
                                            : false;
    if (!fits) {
        trail = ": expected a whole number from 0 to " + std::to_string(std::numeric_limits<Unsigned>::max());
        return false;
    }
    out = static_cast<Unsigned>(value.get<std::uint64_t>());
    return true;
}

template <class T>
bool read_json_value(const Json& value, std::optional<T>& out, std::string& trail) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    T inner{};
    if (!read_json_value(value, inner, trail)) return false;
    out = std::move(inner);
    return true;
}

template <class T>
bool read_json_value(const Json& value, std::vector<T>& out, std::string& trail) {
    if (!value.is_array()) {
        trail = ": expected a list";
        return false;
    }
    out.clear();
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!read_json_value(value[i], out.emplace_back(), trail)) {
            trail = "[" + std::to_string(i) + "]" + trail;
            return false;
        }
    }
    return true;
}

// Reads the record's keys from a JSON object into `out`, whose members hold
// the values of absent optional keys.
template <JsonRecord Record>
bool read_record_fields(const Json& value, Record& out, std::string& trail) {
    if (!value.is_object()) {
        trail = ": expected an object";
        return false;
    }
    bool ok = true;
    visit_fields(out, [&](const char* key, auto& field, Presence presence) {
        if (!ok) return;
        auto it = value.find(key);
        if (it == value.end()) {
            if (presence == Presence::optional) return;
            trail = std::string(".") + key + ": missing";
            ok = false;
        } else if (!read_json_value(*it, field, trail)) {
            trail = std::string(".") + key + trail;
            ok = false;
        }
    });
    return ok;
}

template <JsonRecord Record>
bool read_json_value(const Json& value, Record& out, std::string& trail) {
    return read_record_fields(value, out, trail);
}

// Reads a record from an array of its values in listed order, where
// optional values at its end may be left out.
template <JsonRecord Record>
bool read_record_values(const Json& value, Record& out, std::string& trail) {
    std::size_t position = 0;
    bool ok = true;
    visit_fields(out, [&](const char*, auto& field, Presence presence) {
        if (!ok) return;
        if (position >= value.size()) {
            if (presence == Presence::required) {
                trail = concat("[", std::to_string(position), "]: missing");
                ok = false;
            }
        } else if (!read_json_value(value[position], field, trail)) {
            trail = concat("[", std::to_string(position), "]", trail);
            ok = false;
        }
        ++position;
    });
    if (ok && value.size() > position) {
        trail = concat(": expected at most ", std::to_string(position), " values");
        ok = false;
    }
    return ok;
}

// Reads a record given either as an object (unknown keys skipped) or as an
// array of its values.
template <JsonRecord Record>
bool read_record_in_either_form(const Json& value, Record& out, std::string& trail) {
    if (value.is_array()) return read_record_values(value, out, trail);
    if (!value.is_object()) {
        trail = ": expected an object or a list";
        return false;
    }
    return read_record_fields(value, out, trail);
}

// Reads a record that takes no keys but its own: either an object without
// unknown keys, or an array of its values.
template <JsonRecord Record>
bool read_closed_record(const Json& value, Record& out, std::string& trail) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            bool known = false;
            visit_fields(out, [&](const char* name, auto&, Presence) { known = known || key == name; });
            if (!known) {
                trail = "." + key + ": unknown key";
                return false;
            }
        }
    }
    return read_record_in_either_form(value, out, trail);
}

// Reads a whole record; the error says where the content is wrong.
template <class T>
Result<T> read_json_as(const Json& value) {
    T out{};
    std::string trail;
    if (!read_json_value(value, out, trail)) {
        if (trail.starts_with(".")) trail.erase(0, 1);
        return fail(trail.starts_with(": ") ? trail.substr(2) : trail);
    }
    return out;
}

inline OrderedJson to_json_value(bool value) { return value; }
inline OrderedJson to_json_value(const std::string& value) { return value; }
inline OrderedJson to_json_value(double value) { return value; }

// The shortest decimal that reads back as the same 32-bit value, so 0.1f is
// written as 0.1 and not as its 64-bit widening. The value is finite: the
// reader above holds no other, and the hashing divides only by a non-zero
// size.
inline OrderedJson to_json_value(float value) {
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    double widened = 0.0;
    std::from_chars(text, end, widened);
    return widened;
}
template <class Unsigned>
    requires std::is_unsigned_v<Unsigned> && (!std::same_as<Unsigned, bool>)
OrderedJson to_json_value(Unsigned value) {
    return static_cast<std::uint64_t>(value);
}

template <class T>
OrderedJson to_json_value(const std::optional<T>& value) {
    return value ? to_json_value(*value) : OrderedJson(nullptr);
}

template <class T>
OrderedJson to_json_value(const std::vector<T>& values) {
    OrderedJson array = OrderedJson::array();
    for (const T& value : values) array.push_back(to_json_value(value));
    return array;
}

// Every key of the record in its listed order; absent optionals as null.
template <JsonRecord Record>
OrderedJson to_json_value(const Record& record) {
    OrderedJson object = OrderedJson::object();
    visit_fields(record, [&](const char* key, const auto& field, Presence) { object[key] = to_json_value(field); });
    return object;
}

}  // namespace norl
