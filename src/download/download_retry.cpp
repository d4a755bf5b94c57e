/*
 * Turns a busy server's reply into retry decisions and job messages. Retry-After is read as a
 * decimal count or an HTTP-date and measured in whole seconds from now. The delay is the larger of
 * the schedule's step and that value. The texts name the reply URL's host, or "download service"
 * when it has none.
 */
#include "download/download_retry.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/ascii.h"
#include "net/http_date.h"
#include "net/url.h"

namespace norl {
namespace {

using namespace std::chrono;

std::optional<std::uint64_t> decimal_seconds(std::string_view text) {
    // One leading "+" is allowed; text that still starts with a sign, such as "++5" or "-5", gives
    // none, as do trailing characters like "30s" or an overflowing count.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string host_label(const HttpResponse& reply) {
    auto url = parse_url(reply.url);
    return url && !url->host.empty() ? url->host : "download service";
}

}  // namespace

bool is_busy_status(int status) {
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> text, system_clock::time_point now) {
    if (!text) return std::nullopt;
    std::string_view value = trim_ascii_space(*text);
    if (auto count = decimal_seconds(value)) return count;
    // The date reader is given the year of `now`, taken from its UTC day.
    int current_year = static_cast<int>(year_month_day{floor<days>(now)}.year());
    auto moment = read_http_date(value, current_year);
    if (!moment) return std::nullopt;
    // In whole seconds: a date up to the year 9999 does not fit the clock's
    // nanoseconds. The moment is whole, so ceil(moment - now) is
    // moment - floor(now).
    sys_seconds whole_now = floor<seconds>(now);
    if (*moment <= whole_now) return 0;
    // Example: now 12:00:00.7 and a moment of 12:00:30 gives 30, the ceiling of 29.3 s.
    return static_cast<std::uint64_t>((*moment - whole_now).count());
}

std::optional<std::uint64_t> reply_retry_after(const HttpResponse& reply, system_clock::time_point now) {
    auto header = reply.header("retry-after");
    if (!header || !is_visible_ascii(*header)) return std::nullopt;
    return retry_after_seconds(*header, now);
}

std::optional<std::uint64_t> retry_delay_seconds(int status, std::uint32_t retries_taken,
                                                 std::optional<std::uint64_t> retry_after, bool extra_second) {
    // retries_taken indexes kRetryDelaySeconds, so this check against kMaxRetries (3, the table's
    // length) also keeps the index in range.
    if (!is_busy_status(status) || retries_taken >= kMaxRetries) return std::nullopt;
    if (retry_after && *retry_after > kMaxRetryAfterSeconds) return std::nullopt;
    // Example: retries_taken 1 with Retry-After 3 waits max(5, 3) = 5 s, or 6 with the extra
    // second; a Retry-After of 30 gives 30 or 31.
    std::uint64_t delay = std::max(kRetryDelaySeconds[retries_taken], retry_after.value_or(0));
    return delay + (extra_second ? 1 : 0);
}

std::string http_status_failure_text(const HttpResponse& reply, system_clock::time_point now) {
    std::string text = "server answered " + std::to_string(reply.status);
    // Other statuses get only their number, with no host and no Retry-After.
    if (!is_busy_status(reply.status)) return text;
    text += " from " + host_label(reply);
    if (auto seconds = reply_retry_after(reply, now)) text += "; retry after " + std::to_string(*seconds) + " seconds";
    return text;
}

std::string retry_wait_text(const HttpResponse& reply, std::uint64_t delay_seconds, std::uint32_t retry_number) {
    return "HTTP " + std::to_string(reply.status) + " from " + host_label(reply) + "; retrying in " +
           std::to_string(delay_seconds) + " seconds (retry " + std::to_string(retry_number) + " of " +
           std::to_string(kMaxRetries) + ")";
}

}  // namespace norl
