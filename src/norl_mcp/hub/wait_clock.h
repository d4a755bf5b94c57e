#pragma once
// The clock of the hub's long waits (approvals, answers, the judge). It is a
// parameter, so that waits of half a minute or more are tested without
// waiting.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "norl_mcp/hub/monotonic.h"

namespace norl {

struct WaitClock {
    std::function<MonotonicInstant()> now;
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// The process's monotonic clock and the executor's timers.
WaitClock steady_wait_clock();

}  // namespace norl
