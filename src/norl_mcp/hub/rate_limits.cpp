/*
 * Applies sliding-window rate limits to each (client, kind) pair. The pair maps to a deque of call
 * instants, oldest first. check_rate_windows drops instants older than the kind's longest window,
 * then tests the kind's limits in order. The first limit that is full refuses with a wait time;
 * otherwise, when asked, the call is recorded at `now`.
 */
#include "norl_mcp/hub/rate_limits.h"

#include <span>

namespace norl {
namespace {

using std::chrono::seconds;

// The cloud kind uses the cloud limits, and any other kind uses the local ones.
std::span<const RateLimit> limits_of(RateLimitKind kind) {
    return kind == RateLimitKind::cloud ? std::span<const RateLimit>(kCloudLimits)
                                        : std::span<const RateLimit>(kLocalLimits);
}

// How long an instant may matter: the longest window of its kind.
seconds longest_window(RateLimitKind kind) {
    seconds longest{0};
    for (const RateLimit& limit : limits_of(kind)) longest = std::max(longest, limit.window);
    return longest;
}

std::string wait_text(seconds wait) {
    auto count = wait.count();
    // The unit is chosen by size and rounded up. For example, 89 s reads "89 seconds", 90 s reads
    // "2 minutes", 5399 s reads "90 minutes", and 5400 s reads "2 hours".
    if (count < 90) return std::to_string(count) + " seconds";
    if (count < 5400) return std::to_string((count + 59) / 60) + " minutes";
    return std::to_string((count + 3599) / 3600) + " hours";
}

std::string refusal(const RateLimit& limit, seconds wait) {
    return "This app reached Norl's limit of " + std::to_string(limit.maximum) + " " + std::string(limit.what) +
           " per " + std::string(limit.window_text) + ". Try again in " + wait_text(wait) + ".";
}

}  // namespace

std::optional<MonotonicInstant> first_call_within_window(const std::deque<MonotonicInstant>& queue,
                                                         MonotonicInstant now, seconds window) {
    // The queue is kept oldest first, so the first match is the oldest call still inside the
    // window.
    for (MonotonicInstant instant : queue)
        if (elapsed_since(instant, now) < window) return instant;
    return std::nullopt;
}

Result<void> check_rate_windows(RateWindows& windows, std::string_view client_id, RateLimitKind kind, bool record,
                                MonotonicInstant now) {
    std::deque<MonotonicInstant>& queue = windows[{std::string(client_id), kind}];
    seconds longest = longest_window(kind);
    while (!queue.empty() && elapsed_since(queue.front(), now) >= longest) queue.pop_front();

    for (const RateLimit& limit : limits_of(kind)) {
        auto first = first_call_within_window(queue, now, limit.window);
        if (!first) continue;
        std::size_t count = 0;
        for (MonotonicInstant instant : queue)
            if (instant >= *first && elapsed_since(instant, now) < limit.window) ++count;
        if (count < limit.maximum) continue;
        // `left` is the time until the oldest in-window call ages out. It is rounded down to whole
        // seconds with a minimum of 1, so 9.6 s reads as 9 s and 0.3 s reads as 1 s.
        auto left = limit.window - elapsed_since(*first, now);
        seconds wait = std::max(std::chrono::floor<seconds>(left), seconds(1));
        return fail(refusal(limit, wait));
    }
    // Only an allowed call is recorded, so refused calls never fill the window.
    if (record) queue.push_back(now);
    return {};
}

}  // namespace norl
