#pragma once
// The listening socket of a loopback server and its accepted connections.
// Both are close-on-exec from the moment they exist, so a child process
// started at any time never inherits them.
#include <cstdint>
#include <optional>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace norl {

// A non-blocking TCP listener bound to 127.0.0.1:port (SO_REUSEADDR, never
// SO_REUSEPORT: a second listener on the same port must fail).
Result<UniqueFd> listen_on_loopback(std::uint16_t port);

// The port a bound socket got.
Result<std::uint16_t> bound_port(int fd);

struct AcceptedConnection {
    UniqueFd fd;             // non-blocking
    bool loopback_peer = false;  // 127.0.0.0/8 or ::1
};

// One pending connection of a non-blocking listener; none when no
// connection is waiting.
Result<std::optional<AcceptedConnection>> accept_connection(int listen_fd);

}  // namespace norl
