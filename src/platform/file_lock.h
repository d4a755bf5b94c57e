#pragma once
// Exclusive whole-file locks between processes.
#include "core/result.h"

namespace norl {

// Locks the open file exclusively, failing at once when another open file
// description (in this or another process) holds a lock on it. The lock lasts
// as long as the descriptor stays open.
Result<void> lock_exclusive_now(int fd);

}  // namespace norl
