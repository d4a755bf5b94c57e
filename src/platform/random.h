#pragma once
// Bytes from the system's random source. A source that fails ends the
// process: nothing that needs a secret can go on without one.
#include <cstddef>
#include <string>

namespace norl {

void fill_random(void* buffer, std::size_t size);
// `count` characters drawn from A-Z, a-z and 0-9.
std::string random_alphanumeric(std::size_t count);

}  // namespace norl
