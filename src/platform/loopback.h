#pragma once
// Facts about listeners on the loopback interface.
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace norl {

// Opens a TCP connection to 127.0.0.1:port within the time limit and closes
// it again; true when something accepted it.
bool probe_loopback_port(std::uint16_t port, std::chrono::milliseconds limit);

// A non-blocking, close-on-exec TCP listener on 127.0.0.1:port (0 lets the
// system choose). The error carries the errno (EADDRINUSE when taken).
Result<UniqueFd> listen_on_loopback(std::uint16_t port);

// The local port a socket is bound to.
Result<std::uint16_t> bound_port(int fd);

struct AcceptedConnection {
    UniqueFd fd;                 // non-blocking, close-on-exec
    bool loopback_peer = false;  // 127.0.0.0/8 or ::1
};

// One pending connection of a non-blocking listener; none when no
// connection is waiting.
Result<std::optional<AcceptedConnection>> accept_connection(int listen_fd);

// Marks a descriptor that a library opened close-on-exec.
void set_close_on_exec(int fd);

}  // namespace norl
