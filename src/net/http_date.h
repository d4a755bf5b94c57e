#pragma once
// HTTP-dates as servers send them in headers such as Retry-After.
#include <chrono>
#include <optional>
#include <string_view>

namespace norl {

// The moment an HTTP-date names, in any of its three forms:
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" (a
// two-digit year more than 50 years after `current_year` means the century
// before) and "Sun Nov  6 08:49:37 1994". None for any other text, a day or
// time that does not exist, or a weekday that does not fit the day.
std::optional<std::chrono::sys_seconds> read_http_date(std::string_view text, int current_year);

}  // namespace norl
