/*
 * Makes the production WaitClock from the steady clock and the executor's sleep_for timer.
 */
#include "norl_mcp/hub/wait_clock.h"

#include "norl_mcp/async_tasks.h"

namespace norl {

WaitClock steady_wait_clock() {
    return {.now = [] { return std::chrono::steady_clock::now(); },
            .sleep = [](std::chrono::milliseconds duration) { return sleep_for(duration); }};
}

}  // namespace norl
