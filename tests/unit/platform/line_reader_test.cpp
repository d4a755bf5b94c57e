/*
 * Tests LineReader over a real pipe, feeding it from a writer thread. read_all records every
 * read_line result up to and including the first status that is not line. The cases show that max
 * counts the line terminator and that a final line without a newline is still returned. Empty
 * lines come back with their "\n" or "\r\n" kept.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "platform/line_reader.h"

namespace norl {
namespace {

// Feeds the bytes through a pipe and reads them back line by line.
std::vector<std::pair<LineReader::Status, std::string>> read_all(const std::string& input, std::size_t max) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The inputs are 64 KiB, which can be more than a pipe holds, so writing on this thread before
    // reading could block forever.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < input.size()) {
            ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    LineReader reader(fds[0], 8192);
    std::vector<std::pair<LineReader::Status, std::string>> results;
    std::string line;
    while (true) {
        auto status = reader.read_line(max, line);
        // The final non-line status is recorded too, so results always end with it.
        results.emplace_back(status, line);
        if (status != LineReader::Status::line) break;
    }
    // Drain what a too-long line left, so the writer can finish.
    char sink[65536];
    while (::read(fds[0], sink, sizeof sink) > 0) {
    }
    writer.join();
    ::close(fds[0]);
    return results;
}

TEST(LineReader, LimitsAndLastLine) {
    using S = LineReader::Status;
    // 65535 'a' plus the newline is 65536 bytes, exactly max, so it comes back whole and is
    // followed by end_of_input.
    auto exact = read_all(std::string(65535, 'a') + "\n", 65536);
    ASSERT_EQ(exact.size(), 2u);
    EXPECT_EQ(exact[0].first, S::line);
    EXPECT_EQ(exact[0].second.size(), 65536u);
    EXPECT_EQ(exact[1].first, S::end_of_input);

    // 65537 bytes with the newline is one over max.
    auto over = read_all(std::string(65536, 'a') + "\n", 65536);
    EXPECT_EQ(over.back().first, S::too_long);

    auto unterminated = read_all("one\ntwo", 65536);
    ASSERT_EQ(unterminated.size(), 3u);
    EXPECT_EQ(unterminated[0].second, "one\n");
    EXPECT_EQ(unterminated[1].second, "two");
    EXPECT_EQ(unterminated[2].first, S::end_of_input);

    // 65536 bytes with no newline fit max and still come back as a line.
    auto last_without_feed = read_all(std::string(65536, 'b'), 65536);
    EXPECT_EQ(last_without_feed[0].first, S::line);

    auto empty_lines = read_all("\n\r\n", 65536);
    EXPECT_EQ(empty_lines[0].second, "\n");
    EXPECT_EQ(empty_lines[1].second, "\r\n");
}

}  // namespace
}  // namespace norl
