#pragma once
// What a result shows in a table test, so that one expected text per case
// covers both ways out: "ok" for a success without a value, the value as
// text (numbers in digits, JSON as one compact line), or the error's
// sentence.
#include <string>
#include <type_traits>

#include "core/json.h"
#include "core/result.h"

namespace norl::testing {

template <class T>
std::string shown(const Result<T>& result) {
    if (!result) return result.error().message;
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

// The error's sentence of a result that should have failed, for results
// whose value `shown` cannot print. A wrong success reads as "succeeded",
// which fails the check instead of reading the error of a value.
template <class T>
std::string failure_message(const Result<T>& result) {
    return result ? "succeeded" : result.error().message;
}

}  // namespace norl::testing
