#pragma once
// The short names of Asio and Beast that this program's coroutine code uses,
// and the completion token that hands an operation's error back with its
// result, so that no awaited operation throws.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace boost::beast::http {}

namespace norl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace norl
