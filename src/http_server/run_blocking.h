#pragma once
// Running a blocking function from a coroutine without holding one of the
// server's worker threads.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_blocking(boost::asio::any_io_executor pool, Fn fn) {
    // The function travels as a coroutine parameter, which lives in the
    // coroutine's own frame (a capturing lambda coroutine would not).
    auto call = call_in_coroutine(std::move(fn));
    co_return co_await boost::asio::co_spawn(pool, std::move(call), boost::asio::use_awaitable);
}

}  // namespace norl
