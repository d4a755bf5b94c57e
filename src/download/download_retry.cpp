#include "download/download_retry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "core/ascii.h"
#include "net/url.h"

namespace norl {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_busy_status(int status) {
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Reads the text from left to right, one expected piece at a time.
class DateReader {
public:
    explicit DateReader(std::string_view text) : rest_(text) {}

    bool literal(std::string_view piece) {
        if (!rest_.starts_with(piece)) return false;
        rest_.remove_prefix(piece.size());
        return true;
    }
    // Exactly `width` digits.
    std::optional<int> digits(std::size_t width) {
        if (rest_.size() < width) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            if (rest_[i] < '0' || rest_[i] > '9') return std::nullopt;
            value = value * 10 + (rest_[i] - '0');
        }
        rest_.remove_prefix(width);
        return value;
    }
    // The index of the name the text continues with.
    template <std::size_t N>
    std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
        for (unsigned i = 0; i < N; ++i)
            if (literal(names[i])) return i;
        return std::nullopt;
    }
    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

struct DateParts {
    unsigned weekday = 0;
    int year = 0;
    unsigned month = 0;  // 0 = January
    int day = 0, hour = 0, minute = 0, second = 0;
};

// "HH:MM:SS"
bool read_clock(DateReader& reader, DateParts& parts) {
    auto hour = reader.digits(2);
    if (!hour || !reader.literal(":")) return false;
    auto minute = reader.digits(2);
    if (!minute || !reader.literal(":")) return false;
    auto second = reader.digits(2);
    if (!second) return false;
    parts.hour = *hour, parts.minute = *minute, parts.second = *second;
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateParts> read_imf_fixdate(std::string_view text) {
    DateReader reader(text);
    DateParts parts;
    auto weekday = reader.name(kShortDays);
    if (!weekday || !reader.literal(", ")) return std::nullopt;
    auto day = reader.digits(2);
    if (!day || !reader.literal(" ")) return std::nullopt;
    auto month = reader.name(kMonths);
    if (!month || !reader.literal(" ")) return std::nullopt;
    auto year = reader.digits(4);
    if (!year || !reader.literal(" ") || !read_clock(reader, parts) || !reader.literal(" GMT") || !reader.done())
        return std::nullopt;
    parts.weekday = *weekday, parts.day = *day, parts.month = *month, parts.year = *year;
    return parts;
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year that would lie more
// than 50 years ahead means the century before.
std::optional<DateParts> read_rfc850_date(std::string_view text, int current_year) {
    DateReader reader(text);
    DateParts parts;
    auto weekday = reader.name(kLongDays);
    if (!weekday || !reader.literal(", ")) return std::nullopt;
    auto day = reader.digits(2);
    if (!day || !reader.literal("-")) return std::nullopt;
    auto month = reader.name(kMonths);
    if (!month || !reader.literal("-")) return std::nullopt;
    auto short_year = reader.digits(2);
    if (!short_year || !reader.literal(" ") || !read_clock(reader, parts) || !reader.literal(" GMT") ||
        !reader.done())
        return std::nullopt;
    int year = current_year - current_year % 100 + *short_year;
    if (year > current_year + 50) year -= 100;
    parts.weekday = *weekday, parts.day = *day, parts.month = *month, parts.year = year;
    return parts;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<DateParts> read_asctime_date(std::string_view text) {
    DateReader reader(text);
    DateParts parts;
    auto weekday = reader.name(kShortDays);
    if (!weekday || !reader.literal(" ")) return std::nullopt;
    auto month = reader.name(kMonths);
    if (!month || !reader.literal(" ")) return std::nullopt;
    std::optional<int> day = reader.literal(" ") ? reader.digits(1) : reader.digits(2);
    if (!day || !reader.literal(" ") || !read_clock(reader, parts) || !reader.literal(" ")) return std::nullopt;
    auto year = reader.digits(4);
    if (!year || !reader.done()) return std::nullopt;
    parts.weekday = *weekday, parts.day = *day, parts.month = *month, parts.year = *year;
    return parts;
}

// The moment the parts name, when they name a real one whose weekday fits.
std::optional<sys_seconds> moment_of(const DateParts& parts) {
    if (parts.year < 1970 || parts.year > 9999 || parts.hour > 23 || parts.minute > 59 || parts.second > 60)
        return std::nullopt;
    year_month_day date{year{parts.year}, month{parts.month + 1}, day{static_cast<unsigned>(parts.day)}};
    if (!date.ok()) return std::nullopt;
    sys_days days{date};
    if (weekday{days}.c_encoding() != parts.weekday) return std::nullopt;
    return days + hours{parts.hour} + minutes{parts.minute} + seconds{parts.second};
}

std::optional<std::uint64_t> decimal_seconds(std::string_view text) {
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

std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> text, system_clock::time_point now) {
    if (!text) return std::nullopt;
    std::string_view value = trim_ascii_space(*text);
    if (auto count = decimal_seconds(value)) return count;
    int current_year = static_cast<int>(year_month_day{floor<days>(now)}.year());
    std::optional<DateParts> parts = read_imf_fixdate(value);
    if (!parts) parts = read_rfc850_date(value, current_year);
    if (!parts) parts = read_asctime_date(value);
    if (!parts) return std::nullopt;
    auto moment = moment_of(*parts);
    if (!moment) return std::nullopt;
    if (*moment <= now) return 0;
    return static_cast<std::uint64_t>(ceil<seconds>(*moment - now).count());
}

std::optional<std::uint64_t> reply_retry_after(const HttpResponse& reply, system_clock::time_point now) {
    auto header = reply.header("retry-after");
    if (!header || !is_visible_ascii(*header)) return std::nullopt;
    return retry_after_seconds(*header, now);
}

std::optional<std::uint64_t> retry_delay_seconds(int status, std::uint32_t retries_taken,
                                                 std::optional<std::uint64_t> retry_after, bool extra_second) {
    if (!is_busy_status(status) || retries_taken >= kMaxRetries) return std::nullopt;
    if (retry_after && *retry_after > kMaxRetryAfterSeconds) return std::nullopt;
    std::uint64_t delay = std::max(kRetryDelaySeconds[retries_taken], retry_after.value_or(0));
    return delay + (extra_second ? 1 : 0);
}

std::string http_status_failure_text(const HttpResponse& reply, system_clock::time_point now) {
    std::string text = "server answered " + std::to_string(reply.status);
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
