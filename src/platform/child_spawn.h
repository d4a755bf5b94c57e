#pragma once
// Starting and ending a child process: this program again, with standard
// input and output as pipes and standard error discarded.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace norl {

struct SpawnedChild {
    pid_t pid = -1;
    UniqueFd stdin_write;  // closing it is the child's request to end
    UniqueFd stdout_read;
};

// Starts `program` with `args` (the program name is added in front), the
// current environment less the variables named in `drop_env`, standard error
// on /dev/null. The child inherits no other descriptor of this process, even
// one opened without close-on-exec by a library.
Result<SpawnedChild> spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& drop_env);

// The running program's own executable.
Result<std::filesystem::path> current_executable();

// The exit status when the child has ended (and is reaped now), else none.
std::optional<int> try_reap(pid_t pid);
// Waits for the child to end and reaps it: its exit code, or 128 + the
// signal that ended it; -1 when it is not a child of this process.
int wait_for_exit(pid_t pid);
// Ends the child by force and reaps it.
void kill_and_reap(pid_t pid);

}  // namespace norl
