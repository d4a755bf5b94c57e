/*
 * Starts a program with posix_spawn behind three pipes, then reads its output under deadlines and
 * reaps it, for tests that drive a real binary. ChildProcess owns the child and the parent's pipe
 * ends. Its readers share one fill step that polls a descriptor and appends a chunk to a buffer,
 * so bytes left over by read_line stay there for the next read. wait records the exit code once,
 * and kill and the destructor use it to leave an exited child alone. run_to_end calls these in
 * order: write input, close standard input, drain output, drain error, wait, kill on time-out.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace norl::testing {

std::string norl_binary() { return NORL_BINARY_PATH; }

std::map<std::string, std::string> failing_opens(const std::filesystem::path& path, int times, int error_number) {
    return {{"LD_PRELOAD", NORL_FAIL_OPEN_LIBRARY},
            // The sanitizers' runtime would refuse to start behind a library
            // loaded before it.
            {"ASAN_OPTIONS", "verify_asan_link_order=0"},
            {"NORL_FAIL_OPEN_PATH", path.string()},
            {"NORL_FAIL_OPEN_TIMES", std::to_string(times)},
            {"NORL_FAIL_OPEN_ERRNO", std::to_string(error_number)}};
}

// Signal 0 only checks that the process exists; a zombie still counts, so this turns true only
// after its parent has reaped it.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::set<int> open_descriptors(pid_t pid) {
    std::set<int> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        descriptors.insert(std::stoi(entry.path().filename().string()));
    return descriptors;
}

// Looks at most 100 times, 50 ms apart, about 5 s in all; if the set is still changing then, the
// last look is returned.
std::set<int> settled_descriptors(pid_t pid) {
    auto taken = open_descriptors(pid);
    for (int look = 0; look < 100; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto again = open_descriptors(pid);
        if (again == taken) break;
        taken = std::move(again);
    }
    return taken;
}

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const ChildOptions& options) {
    // Every pipe is close-on-exec so the child inherits none of the parent's ends; the dup2
    // actions put the child's ends on 0, 1 and 2, where close-on-exec does not carry over.
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    // argv and envp point into these strings, which must stay alive until posix_spawn returns.
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> env_map;
    if (options.inherit_env) {
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            auto eq = text.find('=');
            if (eq != std::string::npos) env_map[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    // Given variables override inherited ones of the same name, and the map sorts the final
    // environment by name.
    for (const auto& [key, value] : options.env) env_map[key] = value;
    std::vector<std::string> env_text;
    for (const auto& [key, value] : env_map) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent closes the child's ends so that its reads reach end of output once the child has
    // closed its own.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    stderr_fd_ = err_pipe[0];
}

// Standard input is closed first so a child waiting on it can end; a child whose exit wait has not
// recorded is then killed and reaped, for up to 10 s.
ChildProcess::~ChildProcess() {
    close_fd(stdin_fd_);
    if (!exit_code_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
}

bool ChildProcess::write_stdin(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
        // A write cut short by a signal is retried, and a partial write continues from where it
        // stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

// Returns false on a closed descriptor, a passed deadline, a poll time-out or error, end of output
// or a read error; callers treat every false as the end.
bool ChildProcess::fill(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline) {
    if (fd < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd waiter{fd, POLLIN, 0};
    int ready = ::poll(&waiter, 1, static_cast<int>(left.count()));
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto newline = stdout_buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = stdout_buffer_.substr(0, newline);
            stdout_buffer_.erase(0, newline + 1);
            return line;
        }
        if (!fill(stdout_fd_, stdout_buffer_, deadline)) return std::nullopt;
    }
}

std::string ChildProcess::read_rest_of_stdout(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(stdout_fd_, stdout_buffer_, deadline)) {
    }
    // Hands over everything buffered, including a partial line left by read_line, and empties the
    // buffer.
    return std::exchange(stdout_buffer_, {});
}

std::string ChildProcess::read_stderr(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(stderr_fd_, stderr_buffer_, deadline)) {
    }
    return std::exchange(stderr_buffer_, {});
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child ended by SIGKILL (9) reports 128 + 9 = 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::kill(int signal_number) {
    if (!exit_code_) ::kill(pid_, signal_number);
}

RunResult run_to_end(const std::string& program, const ChildOptions& options, const std::string& input,
                     std::chrono::milliseconds limit) {
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each step gets what remains of the one overall limit, never below zero, so the whole run
    // stays within limit.
    auto left = [deadline] {
        return std::max(std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()),
                        milliseconds(0));
    };
    ChildProcess child(program, options);
    child.write_stdin(input);
    child.close_stdin();
    RunResult result;
    result.out = child.read_rest_of_stdout(left());
    result.err = child.read_stderr(left());
    std::optional<int> exit_code = child.wait(left());
    // On time-out the child is killed and waited for again with the default 10 s; -1 remains only
    // if that wait also fails.
    if (!exit_code) {
        result.timed_out = true;
        child.kill();
        exit_code = child.wait();
    }
    result.exit_code = exit_code.value_or(-1);
    return result;
}

}  // namespace norl::testing
