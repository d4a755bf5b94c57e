#pragma once
// What a result shows in a table test, so that one expected text per case
// covers both ways out: "ok" for a success without a value, the value as
// text (numbers in digits, JSON as one compact line, "succeeded" for a
// value with no text form), or the error's sentence. A check of the
// sentence thus fails on a wrong success instead of reading the error of a
// value.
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
    } else if constexpr (requires { dump_compact(*result); }) {
        return dump_compact(*result);
    } else {
        return "succeeded";
    }
}

}  // namespace norl::testing
