/*
 * Half-closes the stream, then reads and discards incoming bytes into a scratch array until the
 * byte budget, the deadline, an error or the peer's close ends the loop.
 */
#include "http_server/graceful_close.h"

#include <array>
#include <boost/asio/use_awaitable.hpp>

#include "http_server/asio_names.h"

namespace norl {

asio::awaitable<void> close_gracefully(boost::beast::tcp_stream& stream, std::chrono::steady_clock::duration time,
                                       std::size_t bytes) {
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream.expires_after(time);
    std::array<char, 16384> sink;
    for (std::size_t dropped = 0; dropped < bytes;) {
        auto [error, read] = co_await stream.async_read_some(asio::buffer(sink), kUseTuple);
        // The expiry set above ends a pending read with an error, as does the client's close, so
        // either one stops the drain.
        if (error) break;
        dropped += read;
    }
}

}  // namespace norl
