#pragma once
// Unique ids: nanoseconds since 1970, a process-wide counter and the process
// id, each in lowercase hexadecimal, joined by hyphens. The caller passes its
// process id in, so that this file needs no call into the system.
#include <cstdint>
#include <string>

namespace norl {

std::string unique_id(std::uint32_t process_id);
std::string format_unique_id(unsigned __int128 nanos, std::uint64_t counter, std::uint32_t pid);

}  // namespace norl
