#pragma once
// The failure value of every handler of the runtime API.
#include <cstdint>
#include <string>
#include <utility>

namespace norl {

struct ApiError {
    std::string message;  // one sentence for the caller
    std::string code;     // machine-readable, e.g. "model_not_found"
    std::uint16_t status = 500;

    bool operator==(const ApiError&) const = default;
};

inline ApiError invalid_request(std::string message) {
    return ApiError{std::move(message), "invalid_request_error", 400};
}

}  // namespace norl
