#pragma once
// A forward reader over the start of a GGUF file for the header checks. Every
// byte comes out of a fixed reading budget; a read that would go past the
// budget or the end of the file fails, and so does every read after it.
// Lengths and counts are checked before anything is read or skipped, so
// hostile headers cannot make it allocate or loop without bound.
#include <array>
#include <cstdint>
#include <string>

#include "engine/gguf_limits.h"

namespace norl {

// GGUF metadata value types.
enum GgufType : std::uint32_t {
    kGgufUint8 = 0,
    kGgufInt8 = 1,
    kGgufUint16 = 2,
    kGgufInt16 = 3,
    kGgufUint32 = 4,
    kGgufInt32 = 5,
    kGgufFloat32 = 6,
    kGgufBool = 7,
    kGgufString = 8,
    kGgufArray = 9,
    kGgufUint64 = 10,
    kGgufInt64 = 11,
    kGgufFloat64 = 12,
};

class GgufCursor {
public:
    // Reads the descriptor from offset 0 (without moving its file position).
    GgufCursor(int fd, std::uint64_t budget) : fd_(fd), budget_(budget) {}

    bool bytes(char* out, std::uint64_t count);
    bool skip(std::uint64_t count);
    bool u32(std::uint32_t& out);
    bool u64(std::uint64_t& out);
    // A text: a 64-bit byte count, then the bytes. Counts above max_bytes
    // fail before anything is read.
    bool text(std::string& out, std::uint64_t max_bytes);
    // Passes over one metadata value of the given type; unknown types, arrays
    // of arrays, longer texts and larger arrays than the limits fail.
    bool skip_value(std::uint32_t type);
    // Passes over the elements of an array whose element type and count
    // were read already, under the same rules.
    bool skip_elements(std::uint32_t element_type, std::uint64_t count);

    // The bytes consumed so far.
    std::uint64_t position() const { return position_; }

private:
    bool fill();

    int fd_;
    std::uint64_t budget_;
    std::uint64_t position_ = 0;  // of the next byte handed out
    std::uint64_t file_offset_ = 0;  // of the next byte to read into the buffer
    std::array<char, 8192> buffer_{};
    std::size_t begin_ = 0, end_ = 0;
    bool failed_ = false;
};

// Metadata keys: 1 to 4096 bytes without a zero byte.
bool read_gguf_key(GgufCursor& cursor, std::string& key);

// The fixed start of a GGUF header: magic, version 2 or 3, 1 to 65536
// tensors and at most 65536 metadata entries.
struct GgufCounts {
    std::uint64_t tensors = 0;
    std::uint64_t metadata = 0;
};
bool read_gguf_counts(GgufCursor& cursor, GgufCounts& counts);

bool is_power_of_two(std::uint64_t value);
// `value` rounded up to a multiple of `alignment`; false on overflow.
bool align_up(std::uint64_t value, std::uint64_t alignment, std::uint64_t& out);

}  // namespace norl
