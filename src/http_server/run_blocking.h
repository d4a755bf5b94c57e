#pragma once
// Running a blocking function from a coroutine without holding one of the
// server's worker threads.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace norl {

template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> call_in_coroutine(Fn fn) {
    co_return fn();
}

// Runs a blocking function on the blocking pool and resumes the caller on
// its own executor with the result. An exception of the function is thrown
// again in the caller.
//
// The function cannot be interrupted, so a cancellation of the caller (its
// client left, its deadline passed) is not passed on to the pool: the caller
// waits for the function to return and unwinds after that. Passed on, it
// would mark the pool's coroutine cancelled while the function runs, and
// that coroutine's own step back to the caller would then throw on the
// pool's thread, where nothing catches it and the process ends.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_blocking(boost::asio::any_io_executor pool, Fn fn) {
    // The function travels as a coroutine parameter, which lives in the
    // coroutine's own frame (a capturing lambda coroutine would not).
    auto call = call_in_coroutine(std::move(fn));
    namespace asio = boost::asio;
    auto uncancellable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_return co_await asio::co_spawn(pool, std::move(call), uncancellable);
}

}  // namespace norl
