#pragma once
// Accepting connections on a loopback listener. A connection beyond the cap
// is closed at once, without a byte. A failing accept (out of descriptors,
// for example) pauses the loop: the listener stays readable then, and
// accepting again at once would spin at full speed.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "core/permits.h"

namespace norl {

inline constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);

struct AdmittedConnection {
    boost::asio::ip::tcp::socket socket;  // on a strand of its own
    bool loopback_peer = false;           // 127.0.0.0/8 or ::1
    Permits::Permit permit;               // one of the cap; held as long as the connection
};

// Accepts until the acceptor is closed or its loop stops. `admit` runs on
// the acceptor's executor and must not block.
boost::asio::awaitable<void> accept_connections(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                                                std::shared_ptr<Permits> connection_permits,
                                                std::function<void(AdmittedConnection)> admit);

}  // namespace norl
