#pragma once
// Ways of running work from a coroutine of the endpoint: several works
// against one deadline, one work with a time limit, and blocking work on the
// pool (run_blocking).
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "http_server/asio_names.h"
#include "http_server/run_blocking.h"

namespace norl {

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// What the waiter of run_all_until shares with the completions of its works
// and of its deadline. It outlives the waiter: a work still unwinding after
// the waiter has gone holds it.
template <class T>
struct TaskSetRun {
    TaskSetRun(boost::asio::any_io_executor executor, std::size_t count)
        : wake(executor, boost::asio::steady_timer::time_point::max()), cancels(count), results(count),
          ended(count, false), running(count) {}
    boost::asio::steady_timer wake;  // cancelled by every ending, so the waiter looks again
    std::vector<boost::asio::cancellation_signal> cancels;
    boost::asio::cancellation_signal deadline_cancel;
    std::vector<std::optional<T>> results;
    std::vector<bool> ended;
    std::size_t running;
    bool deadline_passed = false;
};

template <class T>
boost::asio::awaitable<void> deliver_result_at(boost::asio::awaitable<T> work, std::shared_ptr<TaskSetRun<T>> run,
                                               std::size_t index) {
    run->results[index] = co_await std::move(work);
}

// Runs every work as a task of its own and `deadline_wait` beside them, and
// waits until all works have ended or the deadline wait has. The works were
// started first, so a work that is done when the deadline comes counts. Gives
// one slot per work, in order: its result, or none when it had not ended by
// the deadline or failed with an exception. Works still running then (or
// when the waiting coroutine is itself cancelled) are sent a terminal
// cancellation and left to unwind on their own, releasing what they hold,
// while the caller goes on at once; the deadline wait is cancelled likewise.
// Call from a strand, so that the waiter and the completions never run at
// the same time.
template <class T>
boost::asio::awaitable<std::vector<std::optional<T>>> run_all_until(std::vector<boost::asio::awaitable<T>> works,
                                                                    boost::asio::awaitable<void> deadline_wait) {
    auto executor = co_await asio::this_coro::executor;
    auto run = std::make_shared<TaskSetRun<T>>(executor, works.size());
    for (std::size_t i = 0; i < works.size(); ++i) {
        auto delivery = deliver_result_at(std::move(works[i]), run, i);
        asio::co_spawn(executor, std::move(delivery),
                       asio::bind_cancellation_slot(run->cancels[i].slot(), [run, i](std::exception_ptr) {
                           run->ended[i] = true;
                           --run->running;
                           run->wake.cancel();
                       }));
    }
    asio::co_spawn(executor, std::move(deadline_wait),
                   asio::bind_cancellation_slot(run->deadline_cancel.slot(), [run](std::exception_ptr error) {
                       if (!error) run->deadline_passed = true;
                       run->wake.cancel();
                   }));
    while (run->running > 0 && !run->deadline_passed) {
        co_await run->wake.async_wait(kUseTuple);
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) break;
    }
    std::vector<std::optional<T>> results;
    for (std::size_t i = 0; i < works.size(); ++i) {
        if (!run->ended[i]) run->cancels[i].emit(asio::cancellation_type::terminal);
        // Moved element by element: a work that ends later still finds its slot.
        results.push_back(run->ended[i] ? std::move(run->results[i]) : std::nullopt);
    }
    run->deadline_cancel.emit(asio::cancellation_type::terminal);
    co_return results;
}

// Runs `work` as a task of its own and waits at most `limit` for it, as
// run_all_until does: none on time out, on an exception, or when the waiting
// coroutine is cancelled.
template <class T>
boost::asio::awaitable<std::optional<T>> run_with_deadline(boost::asio::awaitable<T> work,
                                                           std::chrono::steady_clock::duration limit) {
    std::vector<boost::asio::awaitable<T>> works;
    works.push_back(std::move(work));
    auto deadline = sleep_for(limit);
    auto results = co_await run_all_until(std::move(works), std::move(deadline));
    co_return std::move(results.front());
}

}  // namespace norl
