#pragma once
// What a result shows in a table test, so that one expected text per case
// covers both ways out: "ok" for a success without a value, the value as
// text (numbers in digits, JSON as one compact line), or the error's
// sentence.
#include <expected>
#include <string>
#include <type_traits>

#include "core/json.h"

namespace norl::testing {

template <class E>
std::string error_sentence(const E& error) {
    if constexpr (requires { error.message; }) {
        return error.message;
    } else {
        return error.text;
    }
}

template <class T, class E>
std::string shown(const std::expected<T, E>& result) {
    if (!result) return error_sentence(result.error());
    if constexpr (std::is_void_v<T>) {
        return "ok";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(*result);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return *result;
    } else {
        return dump_compact(*result);
    }
}

}  // namespace norl::testing
