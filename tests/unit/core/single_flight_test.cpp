#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "core/single_flight.h"

namespace norl {
namespace {

TEST(SingleFlight, ACallerFindingARunUnderWayWaitsForItInsteadOfStartingAnother) {
    SingleFlight<int> flights;
    std::latch started(1);
    std::promise<void> release;
    int runs = 0;
    std::thread first([&] {
        EXPECT_EQ(flights.run("job", std::chrono::seconds(0), [&] {
            ++runs;
            started.count_down();
            release.get_future().wait();
            return 7;
        }),
                  7);
    });
    started.wait();

    // A second caller whose limit is spent gives up at once; the run goes on
    // and no second run starts.
    EXPECT_EQ(flights.run("job", std::chrono::seconds(0), [&] { return ++runs, 8; }), std::nullopt);
    // Another key runs on its own.
    EXPECT_EQ(flights.run("other job", std::chrono::seconds(0), [] { return 9; }), 9);

    std::thread waiter([&] {
        auto result = flights.run("job", std::chrono::hours(1), [&] { return ++runs, 10; });
        EXPECT_TRUE(result == 7 || result == 10);  // the first run's outcome, or a run of its own after it
    });
    release.set_value();
    first.join();
    waiter.join();
    EXPECT_LE(runs, 2);

    // After the run ended a new call runs the work again.
    EXPECT_EQ(flights.run("job", std::chrono::seconds(0), [] { return 11; }), 11);
}

}  // namespace
}  // namespace norl
