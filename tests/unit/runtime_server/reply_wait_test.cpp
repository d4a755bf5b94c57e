/*
 * Tests the reply channel: a scheduler thread pushes events with try_send, and a coroutine on an
 * io_context takes them with next_reply_event until the channel closes. The second test checks
 * that a wait that loses an awaitable || race to a timer leaves the channel able to take and hold
 * a later event.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "runtime_server/reply_wait.h"

namespace norl {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(ReplyWait, EventsFromAnotherThreadThenClosed) {
    asio::io_context context;
    auto [sender, events] = new_reply_channel();
    std::string text;
    bool done = false;
    bool closed = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            // next_reply_event yields an empty optional once the channel is closed, which ends the
            // loop.
            while (auto event = co_await next_reply_event(events)) {
                if (auto* token = std::get_if<ReplyToken>(&*event)) text += token->text;
                done = done || std::holds_alternative<ReplyDone>(*event);
            }
            closed = true;
        },
        asio::detached);
    // The sender is moved into the thread and destroyed when the lambda ends; nothing else in the
    // test closes the channel, so that is what lets the coroutine and context.run finish.
    std::thread scheduler([s = std::move(sender)]() mutable {
        for (const char* piece : {"a", "b", "c"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            s.try_send(ReplyToken{piece});
        }
        s.try_send(ReplyDone{FinishReason::stop, 1, 3});
    });
    context.run();  // returns once the coroutine has seen the channel close
    scheduler.join();
    EXPECT_EQ(text, "abc");
    EXPECT_TRUE(done);
    EXPECT_TRUE(closed);
}

TEST(ReplyWait, CancelledWaitLetsGoOfTheChannel) {
    asio::io_context context;
    auto [sender, events] = new_reply_channel();
    bool timer_won = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(context, std::chrono::milliseconds(5));
            // The || race resolves with whichever wait finishes first and cancels the other; no
            // event is ever sent, so the timer wins at index 1.
            auto winner = co_await (next_reply_event(events) || timer.async_wait(asio::use_awaitable));
            timer_won = winner.index() == 1;
        },
        asio::detached);
    context.run();
    EXPECT_TRUE(timer_won);
    // The withdrawn wait leaves nothing behind to wake.
    EXPECT_TRUE(sender.try_send(ReplyToken{"late"}));
    // The token accepted by try_send is held until try_recv takes it without waiting.
    EXPECT_TRUE(std::holds_alternative<ReplyToken>(*events.try_recv()));
}

}  // namespace
}  // namespace norl
