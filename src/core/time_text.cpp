/*
 * Reads the system clock as Unix nanoseconds, clamped at zero, and derives whole seconds from
 * them. Turns seconds into UTC text by splitting them into a day count and a time of day, then
 * converting the day count into a Gregorian year, month and day.
 */
#include "core/time_text.h"

#include <chrono>
#include <cstdio>

namespace norl {

unsigned __int128 now_unix_nanos() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, and clamping it to 0 keeps the unsigned
    // result from wrapping to a huge value.
    return nanos < 0 ? 0 : static_cast<unsigned __int128>(nanos);
}

std::uint64_t now_unix_seconds() {
    return static_cast<std::uint64_t>(now_unix_nanos() / 1'000'000'000u);
}

std::string utc_text_from_unix(std::uint64_t seconds) {
    std::uint64_t day_number = seconds / 86400;
    std::uint64_t time_of_day = seconds % 86400;

    // Proleptic Gregorian civil-from-days, counting from 0000-03-01.
    std::uint64_t z = day_number + 719468;
    // 146097 is the number of days in a 400-year Gregorian cycle, so era counts whole cycles since
    // 0000-03-01.
    std::uint64_t era = z / 146097;
    std::uint64_t day_of_era = z - era * 146097;
    std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    std::uint64_t mp = (5 * day_of_year + 2) / 153;
    std::uint64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    // Years here begin in March, so January and February move into the next civil year. Traced for
    // seconds 0: z is 719468, era 4, day_of_era 135080, year_of_era 369, day_of_year 306 and mp
    // 10, giving day 1, month 1 and year 369 + 1600 + 1 = 1970.
    std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    char text[64];
    std::snprintf(text, sizeof text, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day), static_cast<unsigned long long>(time_of_day / 3600),
                  static_cast<unsigned long long>(time_of_day % 3600 / 60),
                  static_cast<unsigned long long>(time_of_day % 60));
    return text;
}

std::string now_utc_text() { return utc_text_from_unix(now_unix_seconds()); }

}  // namespace norl
