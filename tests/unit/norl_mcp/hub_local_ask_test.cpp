// The values the hub's local asks carry, and their deadlines.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "norl_mcp/hub/local_ask.h"
#include "test_host.h"

namespace norl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::kClientToken;

// In these cases, answer asks wait 60s for the lock and allow 1024 tokens. They keep a requested
// time limit only below 120s: 30500ms stays, while 400s and the default both become 120s. Judge
// asks wait 5s, allow 160 tokens and cap the limit at 25s, so 40s becomes 25s and 7s stays.
TEST(LocalAsk, AnswerAndJudgeLimits) {
    testing::TempDir dir;
    McpState state = testing::make_test_host(dir).state;
    struct Case {
        LocalAsk ask;
        milliseconds lock_wait;
        milliseconds time_limit;
        std::uint32_t token_limit;
    };
    const Case cases[] = {
        {local_answer_ask(state, "m1", "Q", kClientToken), 60s, 120s, 1024},
        {local_answer_ask(state, "m1", "Q", kClientToken, 30500ms), 60s, 30500ms, 1024},
        {local_answer_ask(state, "m1", "Q", kClientToken, 400s), 60s, 120s, 1024},
        {local_judge_ask(state, "m1", "P", kClientToken, 40s), 5s, 25s, 160},
        {local_judge_ask(state, "m1", "P", kClientToken, 7s), 5s, 7s, 160},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ask.lock_wait, c.lock_wait);
        EXPECT_EQ(c.ask.time_limit, c.time_limit);
        EXPECT_EQ(c.ask.token_limit, c.token_limit);
        EXPECT_EQ(c.ask.model_id, "m1");
        EXPECT_EQ(c.ask.client_token, kClientToken);
    }
    EXPECT_EQ(cases[0].ask.prompt, "Q");
    EXPECT_EQ(cases[3].ask.prompt, "P");
}

// The deadline is now plus the remaining time, so 40s gives now + 40s and 0s gives now itself.
// SteadyDuration::max() gives no deadline at all rather than a sum.
TEST(LocalAsk, BudgetDeadlineIsNowPlusTheRemainingTimeUnlessTheClockEndsFirst) {
    testing::TempDir dir;
    LocalAsk ask = local_answer_ask(testing::make_test_host(dir).state, "m1", "Q", kClientToken);
    MonotonicInstant now = std::chrono::steady_clock::now();
    EXPECT_EQ(with_answer_budget(40s, ask, now).deadline, now + 40s);
    EXPECT_EQ(with_answer_budget(0s, ask, now).deadline, now);
    EXPECT_EQ(with_answer_budget(SteadyDuration::max(), ask, now).deadline, std::nullopt);
}

class LocalAskRun : public ::testing::Test {
protected:
    // The pool runs on its own thread for the fixture's life. pool_guard_ keeps run() from
    // returning while it has no work, and the thread starts in the body, after every member
    // exists.
    LocalAskRun() : host_(testing::make_test_host(dir_)) { pool_thread_ = std::thread([this] { pool_.run(); }); }
    ~LocalAskRun() override {
        // The guard must go first so run() can return once queued work ends. Joining before that
        // would block for ever.
        pool_guard_.reset();
        pool_thread_.join();
    }

    // A clock whose deadline has come as soon as the wait looks at it.
    WaitClock instant_deadline() {
        return {.now = [this] { return now_; },
                .sleep = [this](milliseconds duration) -> asio::awaitable<void> {
                    // Records the sleep the poll asked for and returns at once, so no test waits
                    // out its budget.
                    slept_ = duration;
                    co_return;
                }};
    }

    // Runs poll_local_ask to completion on a fresh io_context, with the pool's executor and the
    // instant clock. In these tests an empty result means the deadline ended the wait, and a value
    // holds the ask's answer or refusal.
    std::optional<LocalAskOutcome> poll(TimedAsk timed) {
        asio::io_context io;
        std::optional<LocalAskOutcome> outcome;
        asio::co_spawn(asio::make_strand(io), poll_local_ask(std::move(timed), pool_.get_executor(), instant_deadline()),
                       [&](std::exception_ptr, std::optional<LocalAskOutcome> value) { outcome = std::move(value); });
        io.run();
        return outcome;
    }

    testing::TempDir dir_;
    McpHost host_;
    MonotonicInstant now_ = std::chrono::steady_clock::now();
    std::optional<milliseconds> slept_;
    asio::io_context pool_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> pool_guard_{pool_.get_executor()};
    std::thread pool_thread_;
};

// Another run holds the local model: the deadline ends the ask's wait for
// the lock, which it never got, and the holder keeps it.
TEST_F(LocalAskRun, DeadlineEndsTheWaitForABusyLocalModel) {
    // Holding the run_lock's one permit keeps the ask from ever getting the model.
    auto held = Permits::try_take(host_.state.run_lock);
    LocalAsk ask = local_answer_ask(host_.state, "m1", "Q", kClientToken);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(poll(with_answer_budget(1500ms, ask, now_)).has_value());
    // The 30s bound is below the ask's 60s lock wait, so passing it shows the deadline, not the
    // lock wait, ended the poll.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // The poll slept the whole remaining budget: the 1500ms deadline minus the clock's fixed now.
    EXPECT_EQ(slept_, 1500ms);
    EXPECT_EQ(host_.state.run_lock->available(), 0);
    held.reset();
    EXPECT_EQ(host_.state.run_lock->available(), 1);
}

// Without a deadline the core's refusal comes back unchanged, and the lock
// is free again afterwards.
TEST_F(LocalAskRun, WithoutADeadlineTheCoresRefusalIsTheOutcome) {
    // The empty model id draws the refusal. With SteadyDuration::max() there is no deadline, so
    // nothing sleeps and slept_ stays empty.
    LocalAsk ask = local_answer_ask(host_.state, "", "Q", kClientToken);
    auto outcome = poll(with_answer_budget(SteadyDuration::max(), ask, now_));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().message, "The selected model is no longer installed.");
    EXPECT_EQ(slept_, std::nullopt);
    EXPECT_EQ(host_.state.run_lock->available(), 1);

    // A token other than kClientToken draws the revoked refusal, here on a judge ask with a 40s
    // limit.
    LocalAsk revoked = local_judge_ask(host_.state, "m1", "P", "another-token-0123456789", 40s);
    outcome = poll(with_answer_budget(SteadyDuration::max(), revoked, now_));
    ASSERT_TRUE(outcome && !outcome->has_value());
    EXPECT_EQ(outcome->error().message, "This client was revoked while waiting.");
}

}  // namespace
}  // namespace norl
