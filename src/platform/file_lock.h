#pragma once
// Exclusive whole-file locks between processes.
#include <filesystem>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace norl {

// Locks the open file exclusively, failing at once when another open file
// description (in this or another process) holds a lock on it. The lock lasts
// as long as the descriptor stays open.
Result<void> lock_exclusive_now(int fd);

// Waits as long as it takes for an exclusive lock on the open file.
Result<void> lock_exclusive_wait(int fd);

// Opens a lock file for reading and writing, creating it empty when missing
// and never truncating it; a symbolic link at the path is refused.
Result<UniqueFd> open_lock_file(const std::filesystem::path& path);

}  // namespace norl
