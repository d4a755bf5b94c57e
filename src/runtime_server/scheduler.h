#pragma once
// The body of the thread "qm-runtime", the only code that touches the model.
//
// Jobs wait in a first-in first-out line for a free slot. Every cycle one
// decode step serves all slots together: the next token of each generating
// slot first, then prompt tokens in slot order as far as the batch has room,
// so a new job's long prompt is spread over cycles while the others keep
// generating. The model is loaded when the first job arrives and dropped
// after the configured idle time.
#include <cstdint>
#include <memory>

#include "runtime_server/generation_job.h"
#include "runtime_server/model_loader.h"
#include "runtime_server/runtime_shared.h"

namespace norl {

// Returns when `shared.stopping` is raised or every job sender is gone, after
// answering every job it holds with 503 "The local server stopped.".
// `idle_secs` 0 keeps the model loaded for ever.
void run_scheduler(JobReceiver jobs, std::uint64_t idle_secs, std::shared_ptr<RuntimeShared> shared,
                   ModelLoader loader);

// Sends without waiting; an event for a handler that has gone is dropped.
void send_reply_event(ReplySender& reply, ReplyEvent event);

}  // namespace norl
