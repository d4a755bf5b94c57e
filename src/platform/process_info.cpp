/*
 * Reports getpid as a 32-bit id and sets SIGPIPE to be ignored process-wide.
 */
#include "platform/process_info.h"

#include <signal.h>
#include <unistd.h>

namespace norl {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace norl
