/*
 * Checks the retry helpers against a fixed clock. retry_after_seconds turns a Retry-After value
 * into whole seconds from now; the value is either a decimal count or an HTTP date in any of the
 * three date forms. retry_delay_seconds picks the wait from the status, the retries already taken
 * and that parsed value. The failure texts name the host but never the URL's query. Each table row
 * runs under SCOPED_TRACE, so a failure shows its input.
 */
#include <gtest/gtest.h>

#include "download/download_retry.h"

namespace norl {
namespace {

using namespace std::chrono;

// Sun, 06 Nov 1994 08:49:37 GMT, half a second before the full second.
const system_clock::time_point kNow = sys_days{1994y / November / 6} + 8h + 49min + 36s + 500ms;

// Each row gives a header value (nullopt for no header) and the seconds expected, or nullopt where
// the value is refused. kNow is 08:49:36.5, so 08:49:47 lies 10.5 s ahead and rounds up to 11.
// 18446744073709551615 is the largest std::uint64_t, and one more overflows.
TEST(RetryAfter, SecondsAndTheThreeDateForms) {
    struct Case {
        std::optional<std::string_view> text;
        std::optional<std::uint64_t> seconds;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"30", 30},
        {"  7  ", 7},
        {"+5", 5},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        // Ten seconds after the full second, rounded up from 10.5.
        {"Sun, 06 Nov 1994 08:49:47 GMT", 11},
        {"Sunday, 06-Nov-94 08:49:47 GMT", 11},
        {"Sun Nov  6 08:49:47 1994", 11},
        {"Sun, 06 Nov 1994 08:49:30 GMT", 0},  // in the past
        // Far beyond the clock's nanoseconds, counted in whole seconds.
        {"Fri, 31 Dec 9999 23:59:59 GMT", 252618189023u},
        {"Mon, 06 Nov 1994 08:49:47 GMT", std::nullopt},  // wrong weekday
        {"Sun, 31 Nov 1994 08:49:47 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:49:47 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:47 UTC", std::nullopt},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:47 GMT x", std::nullopt},
        {"S\xc3\xbcn, 06 Nov 1994 08:49:47 GMT", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        // Optionals are compared, so a refused value must give nullopt, not 0.
        EXPECT_EQ(retry_after_seconds(c.text, kNow), c.seconds);
    }
}

TEST(RetryAfter, TwoDigitYearsLieWithinFiftyYearsAhead) {
    system_clock::time_point now = sys_days{2026y / December / 14};
    // 2069 lies 43 years ahead; 2077 would lie more than 50, so 77 is 1977.
    EXPECT_GT(retry_after_seconds("Tuesday, 01-Jan-69 00:00:00 GMT", now).value_or(0), 0u);
    // A date in the past gives 0 seconds, not nullopt.
    EXPECT_EQ(retry_after_seconds("Saturday, 01-Jan-77 00:00:00 GMT", now), 0u);
    EXPECT_EQ(retry_after_seconds("Friday, 01-Jan-77 00:00:00 GMT", now), std::nullopt);  // 1977 was a Saturday
}

// For 503, rows show waits of 2 s at retry 0, 6 s at retry 1 with the extra second, 10 s at retry
// 2 and none at retry 3. A Retry-After of 3 at retry 2 still waits 10. 120 s is accepted and 121
// gives up. 501, 404 and 200 never get a delay.
TEST(RetryDelay, ScheduleRetryAfterAndLimits) {
    struct Case {
        int status;
        std::uint32_t retries_taken;
        std::optional<std::uint64_t> retry_after;
        bool extra_second;
        std::optional<std::uint64_t> delay;
    };
    const Case cases[] = {
        {503, 0, std::nullopt, false, 2}, {503, 1, std::nullopt, true, 6},  {503, 2, std::nullopt, false, 10},
        {503, 3, std::nullopt, false, std::nullopt},                        {429, 0, 30, true, 31},
        {500, 2, 3, false, 10},           {502, 0, 120, false, 120},        {504, 0, 121, false, std::nullopt},
        {501, 0, std::nullopt, false, std::nullopt},                        {404, 0, std::nullopt, false, std::nullopt},
        {200, 0, std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // Labels a failing row as, for example, "503 after 1".
        SCOPED_TRACE(std::to_string(c.status) + " after " + std::to_string(c.retries_taken));
        EXPECT_EQ(retry_delay_seconds(c.status, c.retries_taken, c.retry_after, c.extra_second), c.delay);
    }
}

TEST(RetryTexts, NameTheHostNeverTheQuery) {
    // Builds a reply with only a status, a URL and an optional lowercase retry-after header.
    auto reply = [](int status, std::string url, std::optional<std::string> retry_after) {
        HttpResponse response;
        response.status = status;
        response.url = std::move(url);
        if (retry_after) response.headers.push_back({"retry-after", *retry_after});
        return response;
    };
    const std::string signed_url = "https://cdn.example/f.gguf?sig=secret";
    EXPECT_EQ(http_status_failure_text(reply(503, signed_url, std::nullopt), kNow), "server answered 503 from cdn.example");
    EXPECT_EQ(http_status_failure_text(reply(429, signed_url, "60"), kNow),
              "server answered 429 from cdn.example; retry after 60 seconds");
    // A value with a control byte is ignored, so no retry clause is added.
    EXPECT_EQ(http_status_failure_text(reply(503, signed_url, "6\x01"), kNow), "server answered 503 from cdn.example");
    // An empty URL has no host, so the text falls back to a generic name.
    EXPECT_EQ(http_status_failure_text(reply(503, "", std::nullopt), kNow), "server answered 503 from download service");
    // A status that is not retried gets neither the host nor the retry clause, even with a header.
    EXPECT_EQ(http_status_failure_text(reply(404, signed_url, "60"), kNow), "server answered 404");
    // The delay 6 and retry 2 appear as given, against a limit of three retries.
    EXPECT_EQ(retry_wait_text(reply(503, signed_url, std::nullopt), 6, 2),
              "HTTP 503 from cdn.example; retrying in 6 seconds (retry 2 of 3)");
}

}  // namespace
}  // namespace norl
