#pragma once
// Reads lines from a descriptor through a buffer, never keeping more than a
// given number of bytes of one line.
#include <cstddef>
#include <string>

namespace norl {

class LineReader {
public:
    enum class Status { line, end_of_input, too_long, read_error };

    explicit LineReader(int fd, std::size_t buffer_size = 8192);

    // The next line, its line feed included when there is one. A line of more
    // than max_bytes bytes (line feed counted) gives too_long.
    Status read_line(std::size_t max_bytes, std::string& line);

private:
    bool fill();

    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool read_failed_ = false;
};

// Writes one line to standard output in one piece; false when it cannot.
bool write_stdout(std::string_view bytes);

}  // namespace norl
