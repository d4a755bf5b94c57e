#include "net/http_date.h"

#include <array>

namespace norl {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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

}  // namespace

std::optional<std::chrono::sys_seconds> read_http_date(std::string_view text, int current_year) {
    std::optional<DateParts> parts = read_imf_fixdate(text);
    if (!parts) parts = read_rfc850_date(text, current_year);
    if (!parts) parts = read_asctime_date(text);
    if (!parts) return std::nullopt;
    return moment_of(*parts);
}

}  // namespace norl
