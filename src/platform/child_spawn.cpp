/*
 * Starts a child with posix_spawn, wiring two pipes to its standard input and output, sending its
 * standard error to /dev/null and closing every descriptor above 2 in the child. The parent keeps
 * only the write end of the input pipe and the read end of the output pipe. The environment is
 * copied from environ, less the named variables. try_reap, wait_for_exit and kill_and_reap then
 * reap the pid, retrying waitpid on EINTR, and fold the wait status into one exit code with
 * exit_code_of.
 */
#include "platform/child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/release_check.h"
#include "platform/private_files.h"

extern char** environ;

namespace norl {
namespace {

// An entry is dropped only when it is exactly NAME=...: with drop_env {"KEY"}, "KEY=1" goes, while
// "KEYRING=1" and a bare "KEY" stay.
std::vector<std::string> environment_without(const std::vector<std::string>& drop_env) {
    std::vector<std::string> kept;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        bool dropped = false;
        for (const auto& name : drop_env) {
            if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') dropped = true;
        }
        if (!dropped) kept.emplace_back(text);
    }
    return kept;
}

// The pointers point into `texts`, so that vector must outlive them and must not grow; the
// trailing null ends the argv or envp array.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Ties destroy to scope, so the action list is released on every return of spawn_piped, the early
// ones included.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// A child that exited with 3 gives 3; one ended by signal 9 gives 128 + 9 = 137.
int exit_code_of(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

Result<SpawnedChild> spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& drop_env) {
    int in_pipe[2], out_pipe[2];
    // Both pipes are close-on-exec, so no other child started meanwhile inherits them. The dup2
    // actions give this child copies on descriptors 0 and 1, and those copies do not carry the
    // flag.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_error(errno));
    UniqueFd in_read(in_pipe[0]), in_write(in_pipe[1]);
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_error(errno));
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);

    FileActions files;
    posix_spawn_file_actions_adddup2(&files.actions, in_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files.actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Asio and other libraries open sockets without close-on-exec; the child
    // must not keep the endpoint's listener, the owner lock or another
    // child's pipe alive.
    posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = environment_without(drop_env);
    auto argv = pointers_to(argv_text);
    auto envp = pointers_to(env_text);

    SpawnedChild child;
    // posix_spawn returns its error number rather than setting errno, hence errno_error(rc). On
    // failure the four UniqueFds close every pipe end.
    int rc = ::posix_spawn(&child.pid, program.c_str(), &files.actions, nullptr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(errno_error(rc));
    // Only the parent's ends leave this function. in_read and out_write close on return, so once
    // the child exits, stdout_read sees end of file rather than waiting on a writer this process
    // still holds.
    child.stdin_write = std::move(in_write);
    child.stdout_read = std::move(out_read);
    return child;
}

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    // Linux exposes the running executable as this /proc link; the read fails where /proc is
    // absent.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(errno_error(ec.value()));
    return path;
}

std::optional<int> try_reap(pid_t pid) {
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid) return exit_code_of(status);
    if (done < 0) return -1;  // not our child any more: nothing left to wait for
    return std::nullopt;
}

int wait_for_exit(pid_t pid) {
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    return done == pid ? exit_code_of(status) : -1;
}

void kill_and_reap(pid_t pid) {
    // kill() reads 0 and -1 as "the group" and "everyone": never a child.
    RELEASE_CHECK(pid > 0, "a child to end has no process id");
    ::kill(pid, SIGKILL);
    int status = 0;
    // Retries only when a signal interrupts the wait; any other failure ends the loop without
    // reaping.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace norl
