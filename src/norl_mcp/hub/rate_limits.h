#pragma once
// Sliding-window limits per approved client: how often it may put questions
// to the user's AIs and how often it may run the local model. The windows
// live only in memory and are keyed by (client id, kind).
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "norl_mcp/hub/monotonic.h"

namespace norl {

enum class RateLimitKind { cloud, local };

// At most `maximum` calls within `window`; `what` and `window_text` name
// them in the refusal, and the tool descriptions quote the numbers.
struct RateLimit {
    std::string_view what;
    std::chrono::seconds window;
    std::size_t maximum;
    std::string_view window_text;
};

// Questions to the user's AIs (ask_my_ais and ask_compare).
inline constexpr RateLimit kCloudLimits[] = {
    {"questions to your AIs", std::chrono::seconds(600), 6, "10 minutes"},
    {"questions to your AIs", std::chrono::seconds(86400), 40, "day"},
};
// Runs of the local model (run_local_model and chat).
inline constexpr RateLimit kLocalLimits[] = {
    {"local model runs", std::chrono::seconds(60), 30, "minute"},
};

using RateWindows = std::map<std::pair<std::string, RateLimitKind>, std::deque<MonotonicInstant>>;

// The oldest instant of the queue whose age at `now` is below the window.
std::optional<MonotonicInstant> first_call_within_window(const std::deque<MonotonicInstant>& queue,
                                                         MonotonicInstant now, std::chrono::seconds window);

// Success when the client may go on (and, when `record`, the call is counted
// at `now`); otherwise the refusal sentence, and nothing is counted. The caller
// holds the lock around `windows` and reads `now` from the monotonic clock.
Result<void> check_rate_windows(RateWindows& windows, std::string_view client_id, RateLimitKind kind, bool record,
                                MonotonicInstant now);

}  // namespace norl
