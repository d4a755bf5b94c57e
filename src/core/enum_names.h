#pragma once
// One way to name the values of a closed set. An enumeration whose values
// are 0, 1, 2 … lists its names once, in the order of its values:
//
//     template <>
//     struct EnumNames<Size> {
//         static constexpr std::array<std::string_view, 3> kList{"s", "m", "l"};
//     };
//
// and gets enum_name and enum_from_name (exact, case-sensitive, no aliases)
// and its JSON form for core/json_record.h: written as its name, read from
// its name. A list that also sets `kAlsoAsObject = true` is read from the
// object form {"name": null} as well, which other writers of the same
// records use. A list that names fewer or more values than the enumeration
// declares fails the build.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.h"

namespace norl {

// Whether `Value` is one of the values its enumeration declares. GCC and
// Clang write a declared value by its name in this function's signature
// text ("[with auto Value = norl::Size::l]") and any other as a cast
// ("[with auto Value = (norl::Size)3]"); a text without either fails the
// checks below rather than passing them.
template <auto Value>
constexpr bool is_declared_value() {
    constexpr std::string_view signature = __PRETTY_FUNCTION__;
    constexpr std::size_t at = signature.find("Value = ");
    static_assert(at != std::string_view::npos, "the compiler's signature text names no template argument");
    return signature[at + std::string_view("Value = ").size()] != '(';
}

// Whether the enumeration declares exactly the values 0 … count-1. A table
// with one entry per value checks its size with this, so that a value added
// or removed without its entry fails the build.
template <class Enum, std::size_t count>
constexpr bool declares_values_below() {
    static_assert(std::is_scoped_enum_v<Enum>);
    return count > 0 && is_declared_value<static_cast<Enum>(count - 1)>() &&
           !is_declared_value<static_cast<Enum>(count)>();
}

template <class Enum>
struct EnumNames;

template <class Enum>
concept NamedEnum = std::is_enum_v<Enum> && requires { EnumNames<Enum>::kList; };

template <NamedEnum Enum>
constexpr const auto& enum_names() {
    constexpr const auto& list = EnumNames<Enum>::kList;
    static_assert(declares_values_below<Enum, list.size()>(), "the names must name every value, in order");
    return list;
}

template <NamedEnum Enum>
constexpr std::string_view enum_name(Enum value) {
    return enum_names<Enum>()[static_cast<std::size_t>(value)];
}

template <NamedEnum Enum>
constexpr std::optional<Enum> enum_from_name(std::string_view name) {
    const auto& list = enum_names<Enum>();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == name) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

template <NamedEnum Enum>
constexpr bool kEnumAlsoAsObject = [] {
    if constexpr (requires { EnumNames<Enum>::kAlsoAsObject; }) {
        return EnumNames<Enum>::kAlsoAsObject;
    } else {
        return false;
    }
}();

// On failure `trail` lists the names, such as `: expected one of "s" "m" "l"`.
template <NamedEnum Enum>
bool read_json_value(const Json& value, Enum& out, std::string& trail) {
    std::optional<Enum> found;
    if (value.is_string()) {
        found = enum_from_name<Enum>(value.get_ref<const std::string&>());
    } else if (kEnumAlsoAsObject<Enum> && value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        found = enum_from_name<Enum>(value.begin().key());
    }
    if (!found) {
        trail = ": expected one of";
        for (std::string_view name : enum_names<Enum>()) trail.append(" \"").append(name).append("\"");
        return false;
    }
    out = *found;
    return true;
}

template <NamedEnum Enum>
OrderedJson to_json_value(Enum value) {
    return std::string(enum_name(value));
}

}  // namespace norl
