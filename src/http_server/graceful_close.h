#pragma once
// Ending a connection after its last reply without destroying that reply.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>

namespace norl {

// Ends the sending side, then reads and drops what the client still sends
// (a refused body, for example) for at most `time` and `bytes`: closing
// with unread data would reset the connection and could destroy the reply
// before the client reads it.
boost::asio::awaitable<void> close_gracefully(boost::beast::tcp_stream& stream, std::chrono::steady_clock::duration time,
                                              std::size_t bytes);

}  // namespace norl
