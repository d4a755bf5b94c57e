#pragma once
// Starting threads. A thread that cannot be started is a failure value, never
// an exception: its caller undoes what it began for the thread and reports
// the failure the way the step that wanted the thread reports its failures.
#include <functional>
#include <string_view>
#include <thread>

#include "core/result.h"

namespace norl {

// Runs `body` on a new thread, which keeps the name of the thread that
// started it; the system's reason when no thread can be started.
Result<std::thread> start_thread(std::move_only_function<void()> body);

// The same, on a thread called `name` for debuggers and `ps` (the system
// keeps at most 15 bytes of it) from before `body` runs.
Result<std::thread> start_named_thread(std::string_view name, std::move_only_function<void()> body);

}  // namespace norl
