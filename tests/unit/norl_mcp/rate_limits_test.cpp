#include "norl_mcp/hub/rate_limits.h"

#include <gtest/gtest.h>

namespace norl {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
    MonotonicInstant now = MonotonicInstant{} + 1000h;
    void advance(std::chrono::steady_clock::duration step) { now += step; }
};

// None when the call may go on, else the refusal's sentence.
std::optional<std::string> record(RateWindows& windows, const FakeClock& clock, std::string_view client,
                                  RateLimitKind kind) {
    auto checked = check_rate_windows(windows, client, kind, true, clock.now);
    if (checked) return std::nullopt;
    return checked.error().message;
}

TEST(RateLimits, ThirtyLocalRunsAMinute) {
    RateWindows windows;
    FakeClock clock;
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(record(windows, clock, "c1", RateLimitKind::local), std::nullopt) << i;
        clock.advance(1s);
    }
    // The oldest run is 30 s old: 30 s remain of its minute.
    EXPECT_EQ(record(windows, clock, "c1", RateLimitKind::local),
              "This app reached Norl's limit of 30 local model runs per minute. Try again in 30 seconds.");
    // A refused call is not counted: once the oldest run is a minute old, one place is free.
    clock.advance(30s);
    EXPECT_EQ(record(windows, clock, "c1", RateLimitKind::local), std::nullopt);
    EXPECT_NE(record(windows, clock, "c1", RateLimitKind::local), std::nullopt);
}

TEST(RateLimits, CheckingWithoutRecordingCountsNothing) {
    RateWindows windows;
    FakeClock clock;
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(check_rate_windows(windows, "c1", RateLimitKind::cloud, false, clock.now).has_value());
    EXPECT_TRUE(windows.at({"c1", RateLimitKind::cloud}).empty());
}

TEST(RateLimits, SixCloudQuestionsInTenMinutes) {
    RateWindows windows;
    FakeClock clock;
    for (int i = 0; i < 6; ++i) ASSERT_EQ(record(windows, clock, "c1", RateLimitKind::cloud), std::nullopt);
    clock.advance(1s);
    EXPECT_EQ(record(windows, clock, "c1", RateLimitKind::cloud),
              "This app reached Norl's limit of 6 questions to your AIs per 10 minutes. Try again in 10 minutes.");
    clock.advance(599500ms);  // the oldest six are 600.5 s old
    EXPECT_EQ(record(windows, clock, "c1", RateLimitKind::cloud), std::nullopt);
}

TEST(RateLimits, FortyCloudQuestionsADay) {
    RateWindows windows;
    FakeClock clock;
    // Five questions every 10 minutes never reach six within 600 s.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(record(windows, clock, "c1", RateLimitKind::cloud), std::nullopt) << i;
        clock.advance(i % 5 == 4 ? 600s : 1s);
    }
    // The oldest counted question is 8 × 600 + 32 s ≈ 1 h 20 min old: 23 hours (rounded up) remain.
    EXPECT_EQ(record(windows, clock, "c1", RateLimitKind::cloud),
              "This app reached Norl's limit of 40 questions to your AIs per day. Try again in 23 hours.");
}

TEST(RateLimits, WaitTexts) {
    struct Case {
        std::chrono::milliseconds oldest_age;
        const char* wait;
    };
    // The 600 s window of six cloud questions, each case with its oldest question's age.
    const Case cases[] = {
        {599500ms, "1 seconds"},  // half a second left rounds down to 0, at least 1
        {1000ms, "10 minutes"},   // 599 s
        {511000ms, "89 seconds"}, {510000ms, "2 minutes"},  // 89 s and 90 s
    };
    for (const Case& c : cases) {
        RateWindows windows;
        FakeClock clock;
        for (int i = 0; i < 6; ++i) ASSERT_EQ(record(windows, clock, "c1", RateLimitKind::cloud), std::nullopt);
        clock.advance(c.oldest_age);
        auto refused = record(windows, clock, "c1", RateLimitKind::cloud);
        ASSERT_TRUE(refused.has_value());
        EXPECT_TRUE(refused->ends_with(std::string("Try again in ") + c.wait + ".")) << *refused;
    }
    // Waits in the day window: 5399 s is 90 minutes, 5400 s is 2 hours.
    for (auto [left, wait] : {std::pair{5399s, "90 minutes"}, std::pair{5400s, "2 hours"}}) {
        RateWindows windows;
        FakeClock clock;
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(record(windows, clock, "c1", RateLimitKind::cloud), std::nullopt);
            // The first alone, then groups of five 601 s apart, all within the day.
            if (i == 0) clock.advance(86400s - left - 5000s);
            else if (i % 5 == 0) clock.advance(601s);
        }
        clock.now = windows.at({"c1", RateLimitKind::cloud}).front() + (86400s - left);
        auto refused = record(windows, clock, "c1", RateLimitKind::cloud);
        ASSERT_TRUE(refused.has_value());
        EXPECT_TRUE(refused->ends_with(std::string("Try again in ") + wait + ".")) << *refused;
    }
}

TEST(RateLimits, ClientsAndKindsShareNothing) {
    RateWindows windows;
    FakeClock clock;
    for (int i = 0; i < 30; ++i) ASSERT_EQ(record(windows, clock, "c1", RateLimitKind::local), std::nullopt);
    EXPECT_NE(record(windows, clock, "c1", RateLimitKind::local), std::nullopt);
    EXPECT_EQ(record(windows, clock, "c10", RateLimitKind::local), std::nullopt);
    EXPECT_EQ(record(windows, clock, "C1", RateLimitKind::local), std::nullopt);
    EXPECT_EQ(record(windows, clock, "c1", RateLimitKind::cloud), std::nullopt);
}

TEST(RateLimits, OldInstantsLeaveTheQueue) {
    RateWindows windows;
    FakeClock clock;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(record(windows, clock, "c1", RateLimitKind::local), std::nullopt);
    clock.advance(60s);
    EXPECT_TRUE(check_rate_windows(windows, "c1", RateLimitKind::local, false, clock.now).has_value());
    EXPECT_TRUE(windows.at({"c1", RateLimitKind::local}).empty());
}

TEST(RateLimits, FirstCallWithinWindow) {
    FakeClock clock;
    std::deque<MonotonicInstant> queue{clock.now - 70s, clock.now - 60s, clock.now - 59s, clock.now + 5s};
    EXPECT_EQ(first_call_within_window(queue, clock.now, 60s), clock.now - 59s);
    EXPECT_EQ(first_call_within_window(queue, clock.now, 600s), clock.now - 70s);
    EXPECT_EQ(first_call_within_window({}, clock.now, 60s), std::nullopt);
}

}  // namespace
}  // namespace norl
