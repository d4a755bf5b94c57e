#pragma once
// Runs a program as a real child process with piped standard input, output
// and error, for tests that drive the built binary.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norl::testing {

// The norl binary under test.
std::string norl_binary();

// A program and its arguments (without the program name).
struct Command {
    std::string program;
    std::vector<std::string> args;
};

struct ChildOptions {
    std::vector<std::string> args;                     // without the program name
    std::map<std::string, std::string> env;            // the whole environment
    bool inherit_env = false;                          // start from this process's environment
};

class ChildProcess {
public:
    ChildProcess(const std::string& program, const ChildOptions& options);
    ~ChildProcess();  // kills and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool write_stdin(const std::string& bytes);
    void close_stdin();
    // One line of standard output without its line feed; none on time-out or
    // end of output.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // What is left of standard output / error until they close.
    std::string read_rest_of_stdout(std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::string read_stderr(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The exit code (128 + signal when killed); none on time-out.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void kill(int signal_number = 9);

private:
    bool fill(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string stdout_buffer_;
    std::string stderr_buffer_;
    std::optional<int> exit_code_;
};

// Variables for a child's environment that make its first `times` opens of
// `path` fail with `error_number`, as if it had run out of descriptors or
// memory (the preloaded tests/fixtures/fail_open.cpp).
std::map<std::string, std::string> failing_opens(const std::filesystem::path& path, int times, int error_number);

// True once the process has ended and been reaped (no such process any more).
bool process_gone(pid_t pid);

// The descriptor numbers the process has open.
std::set<int> open_descriptors(pid_t pid);
// The process's descriptors once they hold still (two looks 50 ms apart
// alike, for at most 5 s): a connection it was closing is gone by then. A
// test that takes a process's descriptors away waits for this first, since
// a sanitizer build checks a type it meets for the first time through a
// pipe, and without descriptors takes it for a wrong type and ends the
// process.
std::set<int> settled_descriptors(pid_t pid);

// Runs to the end with the given standard input; for short-lived runs.
// `limit` bounds the whole run: a child that has not ended by then is
// killed.
struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
    bool timed_out = false;  // the limit passed first
};
RunResult run_to_end(const std::string& program, const ChildOptions& options, const std::string& input,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace norl::testing
