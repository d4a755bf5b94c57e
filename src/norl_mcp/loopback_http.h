#pragma once
// One HTTP/1.1 POST to a listener on 127.0.0.1, on a fresh connection, with
// one time limit for connecting, sending and reading the whole reply. No
// proxy, no redirects. Cancelling the awaiting coroutine aborts the exchange
// and closes the connection.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace norl {

struct LoopbackPost {
    std::uint16_t port = 0;
    std::string target;  // such as "/mcp"
    std::vector<std::pair<std::string, std::string>> headers;  // besides host, content-length
    std::string body;
    std::chrono::milliseconds limit{0};
    std::uint64_t reply_body_limit = 0;
};

struct LoopbackReply {
    unsigned status = 0;
    std::string body;
};

// The error says which step failed; callers reduce it to their own sentence.
boost::asio::awaitable<Result<LoopbackReply>> post_to_loopback(LoopbackPost post);

}  // namespace norl
