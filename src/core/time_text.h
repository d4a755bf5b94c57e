#pragma once
// Stored times: UTC text of the form YYYY-MM-DDTHH:MM:SSZ and whole Unix
// seconds. A clock set before 1970 reads as 1970-01-01T00:00:00Z.
#include <cstdint>
#include <string>

namespace norl {

std::string now_utc_text();
std::uint64_t now_unix_seconds();
// The time text of a given count of seconds since 1970.
std::string utc_text_from_unix(std::uint64_t seconds);
// Nanoseconds since 1970, 0 before it.
unsigned __int128 now_unix_nanos();

}  // namespace norl
