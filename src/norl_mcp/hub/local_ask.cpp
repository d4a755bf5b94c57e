/*
 * Builds the hub's asks of the local model and times answers from either the local model or a
 * connected AI. local_answer_ask and local_judge_ask fill a LocalAsk with a lock wait, a token cap
 * and a time limit. run_local_ask runs that ask through run_local_model_tool and keeps only the
 * text. with_answer_budget and poll_local_ask add an optional deadline and race the ask against a
 * sleep on the WaitClock. ask_local_model_future and timed_ask_task_poll wrap an outcome in a
 * TimedAnswer measured from the task's start.
 */
#include "norl_mcp/hub/local_ask.h"

#include <algorithm>
#include <vector>

#include "http_server/asio_names.h"
#include "norl_mcp/async_tasks.h"

namespace norl {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr milliseconds kAnswerLockWait = 60s;
constexpr std::uint32_t kAnswerTokens = 1024;
constexpr milliseconds kJudgeLockWait = 5s;
constexpr SteadyDuration kJudgeTimeLimit = 25s;
constexpr std::uint32_t kJudgeTokens = 160;

// duration_cast truncates toward zero, so 1.9 ms becomes 1 ms.
milliseconds whole_ms(SteadyDuration duration) { return std::chrono::duration_cast<milliseconds>(duration); }

// elapsed_since clamps to zero, so a start that lies after the clock's now gives 0 ms rather than
// a negative count.
milliseconds ms_since(MonotonicInstant started, const WaitClock& clock) {
    return whole_ms(elapsed_since(started, clock.now()));
}

}  // namespace

LocalAsk local_answer_ask(McpState state, std::string model_id, std::string question, std::string token,
                          SteadyDuration time_limit) {
    // The explicit type lets std::min compare the 120 s constant, held in seconds, with a
    // steady-clock duration. For example, 300 s gives 120000 ms and 30 s gives 30000 ms.
    return LocalAsk{kAnswerLockWait, whole_ms(std::min<SteadyDuration>(time_limit, kLocalAnswerTimeLimit)),
                    std::move(state),  std::move(model_id),
                    std::move(question), std::move(token),
                    kAnswerTokens};
}

LocalAsk local_judge_ask(McpState state, std::string model_id, std::string prompt, std::string token,
                         SteadyDuration remaining) {
    // For example, 10 s remaining gives a 10000 ms limit, and 40 s remaining is capped at 25000
    // ms.
    return LocalAsk{kJudgeLockWait, whole_ms(std::min(remaining, kJudgeTimeLimit)), std::move(state),
                    std::move(model_id), std::move(prompt), std::move(token), kJudgeTokens};
}

asio::awaitable<LocalAskOutcome> run_local_ask(LocalAsk ask, asio::any_io_executor blocking) {
    // Only the text of a successful LocalAnswer is kept; a failure is returned by CO_TRY.
    CO_TRY(LocalAnswer answer, co_await run_local_model_tool(std::move(ask), std::move(blocking)));
    co_return std::move(answer.text);
}

TimedAsk with_answer_budget(SteadyDuration remaining, LocalAsk ask, MonotonicInstant now) {
    std::optional<MonotonicInstant> deadline;
    // Adding `remaining` to `now` could overflow the steady clock, so the sum is taken only when
    // it fits. Otherwise the deadline stays empty and the ask is awaited without a limit.
    if (remaining <= MonotonicInstant::max() - now) deadline = now + remaining;
    return TimedAsk{std::move(ask), deadline};
}

asio::awaitable<std::optional<LocalAskOutcome>> poll_local_ask(TimedAsk timed, asio::any_io_executor blocking,
                                                               WaitClock clock) {
    // An asio awaitable does not start until it is awaited, so nothing runs before one of the two
    // branches below.
    auto ask = run_local_ask(std::move(timed.ask), std::move(blocking));
    if (!timed.deadline) co_return co_await std::move(ask);
    // The time left is rounded up to whole milliseconds so the sleep does not end before the
    // deadline; 1.2 ms left sleeps 2 ms. It is zero once the deadline has passed.
    auto left = std::chrono::ceil<milliseconds>(elapsed_since(clock.now(), *timed.deadline));
    std::vector<asio::awaitable<LocalAskOutcome>> asks;
    asks.push_back(std::move(ask));
    auto deadline = clock.sleep(left);
    // The ask is the only entry, so the result is the front slot of `outcomes`.
    auto outcomes = co_await run_all_until(std::move(asks), std::move(deadline));
    co_return std::move(outcomes.front());
}

asio::awaitable<TimedAnswer> ask_local_model_future(McpState state, std::string model_id, std::string question,
                                                    std::string token, MonotonicInstant started,
                                                    asio::any_io_executor blocking, WaitClock clock) {
    // model_id is copied rather than moved because it is still needed below as the answer's model.
    // The default 120 s time limit applies.
    LocalAsk ask = local_answer_ask(std::move(state), model_id, std::move(question), std::move(token));
    LocalAskOutcome outcome = co_await run_local_ask(std::move(ask), std::move(blocking));
    // The count is taken after the ask ends and starts at task creation, so it includes the lock
    // wait and the exchange.
    TimedAnswer timed{.answer = {}, .ms = ms_since(started, clock)};
    if (outcome)
        timed.answer = AiAnswer{.text = std::move(*outcome), .model = std::move(model_id)};
    else
        timed.answer = std::unexpected(std::move(outcome).error());
    co_return timed;
}

asio::awaitable<TimedAnswer> timed_ask_task_poll(std::shared_ptr<HubBridge> link, std::string ai_id,
                                                 std::string question, MonotonicInstant started, WaitClock clock) {
    // The shared_ptr keeps the link alive across the suspension.
    Result<AiAnswer> answer = co_await link->ask(std::move(ai_id), std::move(question));
    co_return TimedAnswer{.answer = std::move(answer), .ms = ms_since(started, clock)};
}

}  // namespace norl
