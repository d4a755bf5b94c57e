/*
 * Tests spawn_piped together with the reaping helpers. The child must read our stdin pipe and
 * write to our stdout pipe. Variables named in the third argument must be removed while others are
 * kept. Only descriptors 0 to 2 may reach the child, and its stderr must not end up in the
 * captured stdout. The second test covers try_reap before and after kill_and_reap, a spawn failure
 * for a missing program, and current_executable returning an absolute path.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/child_spawn.h"
#include "platform/private_files.h"

namespace norl {
namespace {

// Stops at end of file, on a read error, or after 10 seconds without data, so a stuck child gives
// partial output instead of hanging the test.
std::string read_until_eof(int fd) {
    std::string out;
    char buffer[4096];
    while (true) {
        pollfd waiter{fd, POLLIN, 0};
        if (::poll(&waiter, 1, 10000) <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Polls try_reap every 10 ms and returns nullopt once the limit passes while the child is still
// running.
std::optional<int> reap_within(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto status = try_reap(pid)) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

TEST(ChildSpawn, PipesEnvironmentAndInheritedDescriptors) {
    ::setenv("NORL_SPAWN_TEST_SECRET", "hidden", 1);
    ::setenv("NORL_SPAWN_TEST_KEPT", "kept", 1);
    // A descriptor opened without close-on-exec, as libraries do.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);

    // ls lists the child's own open descriptors, and sort -n with tr joins them into one line
    // ending in a space.
    std::string script = "read line; echo \"got:$line\"; echo \"secret:${NORL_SPAWN_TEST_SECRET:-none}\"; "
                         "echo \"kept:$NORL_SPAWN_TEST_KEPT\"; ls /proc/self/fd | sort -n | tr '\\n' ' '; "
                         "echo oops >&2";
    // Only NORL_SPAWN_TEST_SECRET is named for removal, so the child should print secret:none but
    // still see the KEPT value.
    auto child = spawn_piped("/bin/sh", {"-c", script}, {"NORL_SPAWN_TEST_SECRET"});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    ASSERT_TRUE(write_all(child->stdin_write.get(), "hello\n").has_value());
    child->stdin_write.reset();
    std::string out = read_until_eof(child->stdout_read.get());
    // The shell must exit with status 0 within 10 seconds.
    EXPECT_EQ(reap_within(child->pid, std::chrono::seconds(10)), 0);
    ::close(leaky);

    EXPECT_NE(out.find("got:hello\n"), std::string::npos) << out;
    EXPECT_NE(out.find("secret:none\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kept:kept\n"), std::string::npos) << out;
    // ls itself opens one descriptor (3) to read the folder; nothing else.
    EXPECT_TRUE(out.ends_with("kept:kept\n0 1 2 3 ")) << out;
    // "oops" goes to stderr, which must not appear in the stdout pipe.
    EXPECT_EQ(out.find("oops"), std::string::npos);
}

TEST(ChildSpawn, KillAndReapAndMissingProgram) {
    auto child = spawn_piped("/bin/sleep", {"30"}, {});
    ASSERT_TRUE(child.has_value());
    // nullopt means the child is still running; after kill_and_reap, the same pid reports -1.
    EXPECT_EQ(try_reap(child->pid), std::nullopt);
    kill_and_reap(child->pid);
    EXPECT_EQ(try_reap(child->pid), -1);  // already reaped

    EXPECT_FALSE(spawn_piped("/nonexistent/program", {}, {}).has_value());
    auto self = current_executable();
    ASSERT_TRUE(self.has_value());
    EXPECT_TRUE(self->is_absolute());
}

}  // namespace
}  // namespace norl
