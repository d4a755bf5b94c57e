#pragma once
// Runs a probe in a forked child, so that process-wide once-cells start
// empty and environment changes stay in the child.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace norl::testing {

// Variables mapped to none are removed. Returns the probe's result (0-255),
// or -1 when the child did not exit normally.
inline int in_fresh_process(const std::map<std::string, std::optional<std::string>>& env,
                            const std::function<int()>& probe) {
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        ::_exit(probe() & 0xff);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace norl::testing
