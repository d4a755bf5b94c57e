#pragma once
// Bytes from the system's random source. A source that fails ends the
// process: nothing that needs a secret can go on without one.
#include <cstddef>
#include <string>
#include <string_view>

namespace norl {

void fill_random(void* buffer, std::size_t size);
inline constexpr std::string_view kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `count` characters drawn from kAlphanumeric.
std::string random_alphanumeric(std::size_t count);

}  // namespace norl
