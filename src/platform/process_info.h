#pragma once
#include <cstdint>

namespace norl {

std::uint32_t current_process_id();
// Makes a write to a closed pipe or socket an EPIPE error instead of a
// signal that ends the process.
void ignore_sigpipe();

}  // namespace norl
