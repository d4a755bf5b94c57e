#pragma once
// Two ways of running work from a coroutine of the endpoint: with a
// deadline that abandons it, and on the blocking pool.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace norl {

template <class T>
struct DeadlineRun {
    explicit DeadlineRun(boost::asio::any_io_executor executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal cancel;  // outlives the work: the work's completion holds this object
    std::optional<T> result;
    bool done = false;
};

template <class T>
boost::asio::awaitable<void> deliver_result(boost::asio::awaitable<T> work, std::shared_ptr<DeadlineRun<T>> run) {
    run->result = co_await std::move(work);
}

// Runs `work` as a task of its own and waits at most `limit` for it. On time
// out (or when the waiting coroutine is itself cancelled) the work is sent a
// terminal cancellation and left to unwind on its own, releasing what it
// holds, while the caller goes on at once: a task that cannot stop quickly
// never delays the caller's answer. Gives none in that case, and when the
// work failed with an exception. Call from a strand, so that the waiter and
// the work's completion never run at the same time.
template <class T>
boost::asio::awaitable<std::optional<T>> run_with_deadline(boost::asio::awaitable<T> work,
                                                           std::chrono::steady_clock::duration limit) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto run = std::make_shared<DeadlineRun<T>>(executor);
    run->timer.expires_after(limit);
    auto delivery = deliver_result(std::move(work), run);
    asio::co_spawn(executor, std::move(delivery),
                   asio::bind_cancellation_slot(run->cancel.slot(), [run](std::exception_ptr) {
                       run->done = true;
                       run->timer.cancel();
                   }));
    co_await run->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (run->done) co_return std::move(run->result);
    run->cancel.emit(asio::cancellation_type::terminal);
    co_return std::nullopt;
}

template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> call_in_coroutine(Fn fn) {
    co_return fn();
}

// Runs a blocking function on the blocking pool and resumes the caller on
// its own executor with the result.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_blocking(boost::asio::any_io_executor pool, Fn fn) {
    // The function travels as a coroutine parameter, which lives in the
    // coroutine's own frame (a capturing lambda coroutine would not).
    auto call = call_in_coroutine(fn);
    co_return co_await boost::asio::co_spawn(pool, std::move(call), boost::asio::use_awaitable);
}

}  // namespace norl
