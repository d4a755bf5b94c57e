#pragma once
// The hub's asks: the local model as one of the AIs that answer a question,
// the local model as the small judge of ask_my_ais and ask_compare, and a
// connected AI through the desktop link. Local asks go through the shared
// local-model core, which waits for the single-flight lock and checks the
// client's token again once it holds it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "norl_mcp/hub/hub_bridge.h"
#include "norl_mcp/hub/monotonic.h"
#include "norl_mcp/hub/wait_clock.h"
#include "norl_mcp/local_model_tools.h"

namespace norl {

using SteadyDuration = std::chrono::steady_clock::duration;

inline constexpr std::chrono::seconds kLocalAnswerTimeLimit{120};

// The answer text, or the core's refusal sentence.
using LocalAskOutcome = Result<std::string>;

// A local answer to `question`: up to 60 s for the lock, at most 1024
// tokens, and the smaller of `time_limit` and 120 s for the exchange.
LocalAsk local_answer_ask(McpState state, std::string model_id, std::string question, std::string token,
                          SteadyDuration time_limit = kLocalAnswerTimeLimit);

// The judge: up to 5 s for the lock, so a busy local model makes it give up
// early; at most 160 tokens; the smaller of `remaining` and 25 s.
LocalAsk local_judge_ask(McpState state, std::string model_id, std::string prompt, std::string token,
                         SteadyDuration remaining);

boost::asio::awaitable<LocalAskOutcome> run_local_ask(LocalAsk ask, boost::asio::any_io_executor blocking);

struct TimedAsk {
    LocalAsk ask;
    std::optional<MonotonicInstant> deadline;  // none when the budget reaches past the clock's end
};

TimedAsk with_answer_budget(SteadyDuration remaining, LocalAsk ask, MonotonicInstant now);

// The ask's outcome, or none when its deadline came first; an answer that is
// there at the deadline counts. The ask is cancelled at the deadline, or when
// this wait is abandoned, and lets go of the lock as it unwinds.
boost::asio::awaitable<std::optional<LocalAskOutcome>> poll_local_ask(TimedAsk timed,
                                                                      boost::asio::any_io_executor blocking,
                                                                      WaitClock clock);

// One AI's answer (or failure sentence) and the whole milliseconds from
// `started`, the creation of its task, to the end of the ask.
struct TimedAnswer {
    Result<AiAnswer> answer;
    std::chrono::milliseconds ms{0};
};

// The local AI's answer; its model is the local model's id.
boost::asio::awaitable<TimedAnswer> ask_local_model_future(McpState state, std::string model_id,
                                                           std::string question, std::string token,
                                                           MonotonicInstant started,
                                                           boost::asio::any_io_executor blocking, WaitClock clock);

// A connected AI's answer through the desktop link.
boost::asio::awaitable<TimedAnswer> timed_ask_task_poll(std::shared_ptr<HubBridge> link, std::string ai_id,
                                                        std::string question, MonotonicInstant started,
                                                        WaitClock clock);

}  // namespace norl
