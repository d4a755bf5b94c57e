#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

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

TEST(AsyncTasks, BlockingWorkRunsOnThePool) {
    asio::io_context io;
    asio::io_context pool;
    auto guard = asio::make_work_guard(pool);
    std::thread pool_thread([&] { pool.run(); });
    auto caller_thread = std::this_thread::get_id();
    auto worker = run_on_strand(io, run_blocking(pool.get_executor(), [] { return std::this_thread::get_id(); }));
    EXPECT_NE(worker, caller_thread);
    guard.reset();
    pool_thread.join();
}

}  // namespace
}  // namespace norl
