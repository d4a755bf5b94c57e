/*
 * Lets a coroutine wait for the next reply event. It polls the receiver, and when nothing is
 * queued and the channel is still open, it suspends until the receiver signals readiness or the
 * wait is cancelled. The wait is an Asio operation whose handler is claimed once, by either the
 * readiness callback or the cancellation slot.
 */
#include "runtime_server/reply_wait.h"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "http_server/asio_names.h"

namespace norl {
namespace {

using boost::system::error_code;

// Completes once the channel is ready (an event, or closed), or with
// operation_aborted when the wait is cancelled; whichever comes first wins.
template <class Token>
auto async_wait_ready(ReplyReceiver& events, Token&& token) {
    auto initiate = [](auto handler, ReplyReceiver* events) {
        using Handler = decltype(handler);
        struct Pending {
            // Whichever of readiness or cancellation sets this first delivers the result; the
            // other does nothing, so the handler is never run twice.
            std::atomic<bool> claimed{false};
            std::optional<Handler> handler;
            asio::cancellation_slot slot;
        };
        auto pending = std::make_shared<Pending>();
        pending->slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        pending->handler.emplace(std::move(handler));

        // Runs the handler on its own executor, never inline on the thread
        // that woke it.
        auto finish = [pending, executor](error_code result) {
            asio::post(executor, [pending, result] {
                // The slot is cleared before the handler runs, dropping the cancellation lambda
                // and its share of pending.
                if (pending->slot.is_connected()) pending->slot.clear();
                Handler handler = std::move(*pending->handler);
                pending->handler.reset();
                std::move(handler)(result);
            });
        };
        if (pending->slot.is_connected()) {
            pending->slot.assign([pending, events, finish](asio::cancellation_type) {
                if (pending->claimed.exchange(true)) return;
                events->cancel_on_ready();
                finish(asio::error::operation_aborted);
            });
        }
        events->on_ready([pending, finish] {
            if (!pending->claimed.exchange(true)) finish(error_code{});
        });
    };
    return asio::async_initiate<Token, void(error_code)>(initiate, token, &events);
}

}  // namespace

asio::awaitable<std::optional<ReplyEvent>> next_reply_event(ReplyReceiver& events) {
    for (;;) {
        // A ready wake carries no event itself, so the loop tries the receiver again. An aborted
        // wait throws through use_awaitable rather than looping.
        if (auto event = events.try_recv()) co_return event;
        // Events still queued are drained first; only then does closure end the stream with
        // nullopt.
        if (events.closed()) co_return std::nullopt;
        co_await async_wait_ready(events, asio::use_awaitable);
    }
}

}  // namespace norl
