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
// records use.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.h"

namespace norl {

template <class Enum>
struct EnumNames;

template <class Enum>
concept NamedEnum = std::is_enum_v<Enum> && requires { EnumNames<Enum>::kList; };

template <NamedEnum Enum>
constexpr std::string_view enum_name(Enum value) {
    return EnumNames<Enum>::kList[static_cast<std::size_t>(value)];
}

template <NamedEnum Enum>
constexpr std::optional<Enum> enum_from_name(std::string_view name) {
    const auto& list = EnumNames<Enum>::kList;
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
        for (std::string_view name : EnumNames<Enum>::kList) trail.append(" \"").append(name).append("\"");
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
