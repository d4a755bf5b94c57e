#pragma once
// Facts about listeners on the loopback interface.
#include <chrono>
#include <cstdint>

namespace norl {

// Opens a TCP connection to 127.0.0.1:port within the time limit and closes
// it again; true when something accepted it.
bool probe_loopback_port(std::uint16_t port, std::chrono::milliseconds limit);

// True when a socket listening on the port on this machine belongs to the
// effective user of this process. A bearer token is only ever sent to such a
// listener: another user's program on the port must not receive it.
bool loopback_listener_is_ours(std::uint16_t port);

}  // namespace norl
