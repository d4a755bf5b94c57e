#pragma once
// Busy download servers: when a reply is worth another try, how long to wait
// (the fixed schedule or the server's Retry-After), and the sentences a job
// keeps about it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace norl {

// Waits of 2, 5 and 10 s, one per retry; a run of a job retries at most
// three times.
inline constexpr std::uint64_t kRetryDelaySeconds[] = {2, 5, 10};
inline constexpr std::uint32_t kMaxRetries = 3;
// A server that asks for a longer wait than this gets no retry.
inline constexpr std::uint64_t kMaxRetryAfterSeconds = 120;

// The statuses of a server that is busy now and may answer later:
// 429, 500, 502, 503 and 504.
bool is_busy_status(int status);

// Retry-After as whole seconds from `now`: a decimal count (a leading "+"
// allowed), or an HTTP-date in any of its three forms (a moment not in the
// future gives 0). None for anything else.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> text,
                                                 std::chrono::system_clock::time_point now);

// The reply's Retry-After, read only when it is made of visible ASCII.
std::optional<std::uint64_t> reply_retry_after(const HttpResponse& reply, std::chrono::system_clock::time_point now);

// The seconds to wait before the next try of a reply's status, or none when
// the reply is final: not 429/500/502/503/504, no retry left, or a
// Retry-After above two minutes. `extra_second` adds the random second that
// keeps clients from coming back in step.
std::optional<std::uint64_t> retry_delay_seconds(int status, std::uint32_t retries_taken,
                                                 std::optional<std::uint64_t> retry_after, bool extra_second);

// "server answered 503 from host; retry after 30 seconds" for the busy
// statuses, "server answered 404" for the others.
std::string http_status_failure_text(const HttpResponse& reply, std::chrono::system_clock::time_point now);

// The note a job shows while it waits for its next try.
std::string retry_wait_text(const HttpResponse& reply, std::uint64_t delay_seconds, std::uint32_t retry_number);

}  // namespace norl
