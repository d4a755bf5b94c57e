#pragma once
// How a request handler waits for its job's reply events without holding a
// worker thread.
#include <boost/asio/awaitable.hpp>
#include <optional>

#include "runtime_server/generation_job.h"

namespace norl {

// The next event of the job, or none once the channel is closed (every
// sender gone and nothing left). Cancelling the wait withdraws it from the
// channel. The wake-up is posted to the waiting coroutine's executor, so the
// scheduler thread must have ended before the HTTP runtime is destroyed.
boost::asio::awaitable<std::optional<ReplyEvent>> next_reply_event(ReplyReceiver& events);

}  // namespace norl
