#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "norl_mcp/async_tasks.h"
#include "core/permits.h"

namespace norl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds one permit while it waits for its timer; a terminal cancellation
// ends the wait early.
asio::awaitable<int> slow_work(std::shared_ptr<Permits> lock, std::chrono::milliseconds duration, bool* unwound) {
    auto held = Permits::try_take(lock);
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    *unwound = true;
    co_return error ? -1 : 42;
}

template <class T>
T run_on_strand(asio::io_context& io, asio::awaitable<T> task) {
    T result{};
    asio::co_spawn(asio::make_strand(io), std::move(task), [&](std::exception_ptr, T value) { result = std::move(value); });
    io.run();
    return result;
}

TEST(AsyncTasks, DeadlineGivesTheResultOnTime) {
    asio::io_context io;
    auto lock = std::make_shared<Permits>(1);
    bool unwound = false;
    auto result = run_on_strand(io, run_with_deadline(slow_work(lock, 10ms, &unwound), 10s));
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(unwound);
    EXPECT_EQ(lock->available(), 1);
}

TEST(AsyncTasks, DeadlineAbandonsTheWorkWhichReleasesWhatItHolds) {
    asio::io_context io;
    auto lock = std::make_shared<Permits>(1);
    bool unwound = false;
    int lock_free_after_deadline = -1;
    auto caller = [&]() -> asio::awaitable<std::optional<int>> {
        auto work = slow_work(lock, 600s, &unwound);
        auto result = co_await run_with_deadline(std::move(work), 50ms);
        lock_free_after_deadline = lock->available();
        co_return result;
    };
    auto start = std::chrono::steady_clock::now();
    auto result = run_on_strand(io, caller());
    EXPECT_FALSE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(lock_free_after_deadline, 0);  // the caller goes on before the work has unwound
    EXPECT_TRUE(unwound);                     // run() returned: the cancelled work has ended
    EXPECT_EQ(lock->available(), 1);
}

asio::awaitable<int> at_once(int value) { co_return value; }

asio::awaitable<int> failing() {
    throw std::runtime_error("failed");
    co_return 0;
}

// A deadline that has come as soon as it is looked at.
asio::awaitable<void> passed_deadline() { co_return; }

TEST(AsyncTasks, TaskSetKeepsWhatEndedByTheDeadlineAndAbandonsTheRest) {
    asio::io_context io;
    auto lock = std::make_shared<Permits>(1);
    bool unwound = false;
    std::vector<asio::awaitable<int>> works;
    works.push_back(at_once(1));
    works.push_back(slow_work(lock, 600s, &unwound));
    works.push_back(failing());
    works.push_back(at_once(4));
    auto start = std::chrono::steady_clock::now();
    auto results = run_on_strand(io, run_all_until(std::move(works), passed_deadline()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    ASSERT_EQ(results.size(), 4u);
    // Work that is done when the deadline comes counts; an exception leaves
    // its slot empty like a time out.
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], std::nullopt);
    EXPECT_EQ(results[2], std::nullopt);
    EXPECT_EQ(results[3], 4);
    EXPECT_TRUE(unwound);
    EXPECT_EQ(lock->available(), 1);
}

TEST(AsyncTasks, TaskSetEndsWithItsLastWorkAndStopsTheDeadline) {
    asio::io_context io;
    auto lock = std::make_shared<Permits>(2);
    bool first = false;
    bool second = false;
    std::vector<asio::awaitable<int>> works;
    works.push_back(slow_work(lock, 20ms, &first));
    works.push_back(slow_work(lock, 1ms, &second));
    auto start = std::chrono::steady_clock::now();
    auto results = run_on_strand(io, run_all_until(std::move(works), sleep_for(600s)));
    // run() returned: the deadline's timer was stopped too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(results, (std::vector<std::optional<int>>{42, 42}));
    EXPECT_EQ(lock->available(), 2);
}

TEST(AsyncTasks, AbandonedTaskSetCancelsItsWorks) {
    asio::io_context io;
    auto lock = std::make_shared<Permits>(1);
    bool unwound = false;
    auto set = [&]() -> asio::awaitable<int> {
        std::vector<asio::awaitable<int>> works;
        works.push_back(slow_work(lock, 600s, &unwound));
        auto results = co_await run_all_until(std::move(works), sleep_for(600s));
        co_return results[0].value_or(-1);
    };
    auto start = std::chrono::steady_clock::now();
    auto outer = run_on_strand(io, run_with_deadline(set(), 10ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(outer, std::nullopt);
    EXPECT_TRUE(unwound);
    EXPECT_EQ(lock->available(), 1);
}

TEST(AsyncTasks, BlockingWorkRunsOnThePool) {
    asio::io_context io;
    asio::io_context pool;
    auto guard = asio::make_work_guard(pool);
    std::thread pool_thread([&] { pool.run(); });
    auto worker = run_on_strand(io, run_blocking(pool.get_executor(), [] { return std::this_thread::get_id(); }));
    EXPECT_EQ(worker, pool_thread.get_id());
    guard.reset();
    pool_thread.join();
}

// A caller that gives up on blocking work (its deadline passed, its client
// left) waits for the work to return, and nothing is thrown on the pool:
// there it would escape the pool's thread and end the process.
TEST(AsyncTasks, BlockingWorkOutlivesItsCancelledCallerQuietly) {
    asio::io_context io;
    asio::io_context pool;
    auto guard = asio::make_work_guard(pool);
    std::atomic<int> escaped{0};
    auto run_pool = [&] {
        try {
            pool.run();
        } catch (...) {
            ++escaped;
        }
    };
    // One thread runs the work; the other is free to take the caller's
    // cancellation while the work still runs.
    std::thread first(run_pool);
    std::thread second(run_pool);
    std::promise<void> release;
    std::atomic<bool> returned{false};
    auto work = [&returned, gate = release.get_future().share()] {
        gate.wait();
        returned = true;
        return 7;
    };
    auto caller = [&]() -> asio::awaitable<std::optional<int>> {
        auto blocking = run_blocking(pool.get_executor(), work);
        auto result = co_await run_with_deadline(std::move(blocking), 10ms);
        // Behind the cancellation the deadline sent on its way.
        asio::post(pool, [&release] { release.set_value(); });
        co_return result;
    };
    auto result = run_on_strand(io, caller());
    EXPECT_EQ(result, std::nullopt);
    EXPECT_TRUE(returned);
    guard.reset();
    first.join();
    second.join();
    EXPECT_EQ(escaped, 0);
}

}  // namespace
}  // namespace norl
