#pragma once
// Who owns the TCP listeners on a port of this machine. A bearer token is
// only ever sent to a listener of this user: another user's program on the
// port must not receive it.
#include <cstdint>
#include <vector>

#include "core/result.h"

namespace norl {

// True when at least one socket listens on the port (any address, IPv4 or
// IPv6) and every one of them belongs to the effective user of this process.
// Asks the kernel through sock_diag; reads /proc/net/tcp{,6} where that is
// refused.
bool loopback_listener_is_ours(std::uint16_t port);

// The owners (user ids) of the sockets listening on the port, one entry per
// socket, in either family. Two ways to ask, with the same answer:
// a sock_diag dump of the listeners on the port alone, and the full tables
// of /proc/net/tcp and tcp6 (slow with many sockets, kept as the fallback).
Result<std::vector<std::uint32_t>> listener_uids_by_sock_diag(std::uint16_t port);
std::vector<std::uint32_t> listener_uids_by_proc(std::uint16_t port);

}  // namespace norl
