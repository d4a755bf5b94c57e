#pragma once
// Instants of the process's monotonic clock, never compared with wall-clock
// time.
#include <chrono>

namespace norl {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// Now minus the instant, or zero when the instant lies after now.
inline std::chrono::steady_clock::duration elapsed_since(MonotonicInstant instant, MonotonicInstant now) {
    return now > instant ? now - instant : std::chrono::steady_clock::duration::zero();
}

}  // namespace norl
