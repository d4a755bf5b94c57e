/*
 * read_line takes lines out of a fixed buffer and calls fill to refill it from the descriptor once
 * it is used up. A line may be built across several reads, while the bytes after its line feed
 * stay in the buffer for the next call.
 */
#include "platform/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/private_files.h"

namespace norl {

LineReader::LineReader(int fd, std::size_t buffer_size) : fd_(fd), buffer_(buffer_size, '\0') {}

// On end of input or an error the buffer is marked empty. read_failed_ remembers the error so that
// read_line reports it.
bool LineReader::fill() {
    while (true) {
        ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) read_failed_ = true;
        start_ = 0;
        end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
        return got > 0;
    }
}

LineReader::Status LineReader::read_line(std::size_t max_bytes, std::string& line) {
    line.clear();
    while (true) {
        if (start_ == end_ && !fill()) {
            // A final line with no line feed is still returned as a line; a read error discards
            // any partial line.
            if (read_failed_) return Status::read_error;
            return line.empty() ? Status::end_of_input : Status::line;
        }
        const char* begin = buffer_.data() + start_;
        std::size_t available = end_ - start_;
        const void* newline = std::memchr(begin, '\n', available);
        std::size_t take = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - begin) + 1 : available;
        // The rejected piece is not consumed, so a following call resumes in the middle of the
        // over-long line. With max_bytes 10, a 12-byte line gives too_long.
        if (line.size() + take > max_bytes) return Status::too_long;
        line.append(begin, take);
        start_ += take;
        if (newline) return Status::line;
    }
}

bool write_stdout(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes).has_value(); }

}  // namespace norl
