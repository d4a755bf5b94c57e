#include <gtest/gtest.h>

#include "download/download_progress.h"

namespace norl {
namespace {

using namespace std::chrono_literals;

const SteadyInstant kStart{};

// Feeds one piece per second at the given rates (bytes per second) and
// returns the figures after the last one.
ProgressFigures feed(ProgressMeter& meter, std::uint64_t& written, std::chrono::seconds& at,
                     std::initializer_list<std::pair<int, std::uint64_t>> spells, std::uint64_t total) {
    ProgressFigures figures;
    for (auto [seconds, rate] : spells) {
        for (int i = 0; i < seconds; ++i) {
            at += 1s;
            written += rate;
            figures = meter.add(kStart + at, written, total);
        }
    }
    return figures;
}

TEST(ProgressMeter, NoEstimateInTheFirstFifteenSeconds) {
    ProgressMeter meter(kStart, 0);
    std::uint64_t written = 0;
    auto at = 0s;
    ProgressFigures figures = feed(meter, written, at, {{14, 1000}}, 100000);
    EXPECT_FALSE(figures.eta_seconds);
    EXPECT_FALSE(figures.eta_withheld);
    EXPECT_EQ(figures.speed_bps, 1000u);
    figures = feed(meter, written, at, {{1, 1000}}, 100000);
    EXPECT_EQ(figures.eta_seconds, 85u);  // 85000 bytes left at 1000 per second
}

TEST(ProgressMeter, ResumedBodyAveragesOnlyItsOwnBytes) {
    ProgressMeter meter(kStart, 50000);
    std::uint64_t written = 50000;
    auto at = 0s;
    EXPECT_EQ(feed(meter, written, at, {{20, 1000}}, 100000).eta_seconds, 30u);
}

TEST(ProgressMeter, EstimateHeldBackOnlyAfterTenSlowSecondsAndShownAfterFiveFast) {
    struct Case {
        std::initializer_list<std::pair<int, std::uint64_t>> spells;
        bool withheld;
    };
    // The recent speed trails a change by its window: after 30 s at 10000
    // bytes a second it falls below half the average on the third slow
    // second, and after 15 slow seconds it reaches 80 % of the average on the
    // second fast one.
    const Case cases[] = {
        {{{30, 10000}, {13, 100}}, false},  // slow for 10 s: still shown
        {{{30, 10000}, {14, 100}}, true},   // slow for 11 s: held back
        {{{30, 10000}, {15, 100}, {6, 20000}}, true},  // fast again for 4 s
        {{{30, 10000}, {15, 100}, {7, 20000}}, false},  // fast again for 5 s
    };
    for (const Case& c : cases) {
        ProgressMeter meter(kStart, 0);
        std::uint64_t written = 0;
        auto at = 0s;
        ProgressFigures figures = feed(meter, written, at, c.spells, 10'000'000);
        EXPECT_EQ(figures.eta_withheld, c.withheld) << at.count();
        EXPECT_EQ(figures.eta_seconds.has_value(), !c.withheld) << at.count();
    }
}

TEST(ProgressMeter, RecentSpeedKeepsAtLeastTwoPoints) {
    ProgressMeter meter(kStart, 0);
    meter.add(kStart + 1s, 1000, std::nullopt);
    // Twenty seconds later the window still holds the older point.
    EXPECT_EQ(meter.add(kStart + 21s, 3000, std::nullopt).speed_bps, 100u);
}

}  // namespace
}  // namespace norl
