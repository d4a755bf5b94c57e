/*
 * Reads a GGUF header forward from offset 0 through an 8 KiB buffer, refilled by positioned reads
 * so the descriptor's own file position stays untouched. Every other read goes through bytes(),
 * which charges the whole count to the budget first; once any read fails, the cursor stays failed.
 * The integer readers decode little-endian values on top of it, and the skip methods walk over
 * metadata values by type without keeping them.
 */
#include "engine/gguf_cursor.h"

#include <algorithm>
#include <cstring>

#include "platform/fd_io.h"

namespace norl {

bool GgufCursor::fill() {
    auto got = read_at(fd_, file_offset_, buffer_.data(), buffer_.size());
    // A read error and a read of zero bytes at the end of the file both count as no data.
    if (!got || *got == 0) return false;
    file_offset_ += *got;
    begin_ = 0;
    end_ = *got;
    return true;
}

bool GgufCursor::bytes(char* out, std::uint64_t count) {
    // The whole count leaves the budget before any byte is read, so an oversized count fails at
    // once and reads nothing.
    if (failed_ || count > budget_) return failed_ = true, false;
    budget_ -= count;
    while (count > 0) {
        if (begin_ == end_ && !fill()) return failed_ = true, false;
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - begin_));
        // A null out, as passed by skip(), moves past the bytes without copying them.
        if (out != nullptr) {
            std::memcpy(out, buffer_.data() + begin_, piece);
            out += piece;
        }
        begin_ += piece;
        position_ += piece;
        count -= piece;
    }
    return true;
}

bool GgufCursor::skip(std::uint64_t count) { return bytes(nullptr, count); }

bool GgufCursor::u32(std::uint32_t& out) {
    unsigned char raw[4];
    if (!bytes(reinterpret_cast<char*>(raw), sizeof raw)) return false;
    // Little-endian: the bytes 01 00 00 00 give 1 on any host.
    out = std::uint32_t{raw[0]} | std::uint32_t{raw[1]} << 8 | std::uint32_t{raw[2]} << 16 |
          std::uint32_t{raw[3]} << 24;
    return true;
}

bool GgufCursor::u64(std::uint64_t& out) {
    std::uint32_t low = 0, high = 0;
    if (!u32(low) || !u32(high)) return false;
    // The low word comes first in the file.
    out = std::uint64_t{high} << 32 | low;
    return true;
}

bool GgufCursor::text(std::string& out, std::uint64_t max_bytes) {
    std::uint64_t length = 0;
    if (!u64(length)) return false;
    // The length is checked before resize, so a hostile length allocates nothing.
    if (length > max_bytes) return failed_ = true, false;
    out.resize(static_cast<std::size_t>(length));
    return bytes(out.data(), length);
}

namespace {

// Bytes of one value of a fixed-size type; 0 for texts, arrays and unknown
// types.
std::uint64_t fixed_size(std::uint32_t type) {
    switch (type) {
        case kGgufUint8:
        case kGgufInt8:
        case kGgufBool:
            return 1;
        case kGgufUint16:
        case kGgufInt16:
            return 2;
        case kGgufUint32:
        case kGgufInt32:
        case kGgufFloat32:
            return 4;
        case kGgufUint64:
        case kGgufInt64:
        case kGgufFloat64:
            return 8;
        default:
            return 0;
    }
}

}  // namespace

bool GgufCursor::skip_value(std::uint32_t type) {
    if (std::uint64_t size = fixed_size(type)) return skip(size);
    std::uint64_t length = 0;
    if (type == kGgufString) {
        if (!u64(length)) return false;
        return length <= kGgufMaxTextBytes ? skip(length) : (failed_ = true, false);
    }
    if (type != kGgufArray) return failed_ = true, false;
    std::uint32_t element_type = 0;
    std::uint64_t count = 0;
    if (!u32(element_type) || !u64(count)) return false;
    return skip_elements(element_type, count);
}

bool GgufCursor::skip_elements(std::uint32_t element_type, std::uint64_t count) {
    // Arrays of arrays are refused, so the walk never goes deeper than one level.
    if (count > kGgufMaxArrayElements || element_type == kGgufArray) return failed_ = true, false;
    if (element_type == kGgufString) {
        // Each text carries its own length, so texts are skipped one at a time, and each is
        // charged to the budget.
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!skip_value(kGgufString)) return false;
        }
        return true;
    }
    std::uint64_t size = fixed_size(element_type);
    // count is at most 8000000 and size at most 8: the product cannot overflow.
    return size != 0 ? skip(count * size) : (failed_ = true, false);
}

bool read_gguf_key(GgufCursor& cursor, std::string& key) {
    return cursor.text(key, kGgufMaxKeyBytes) && !key.empty() && key.find('\0') == std::string::npos;
}

bool read_gguf_counts(GgufCursor& cursor, GgufCounts& counts) {
    char magic[4];
    std::uint32_t version = 0;
    // The && chain reads each field only when every field before it passed, in file order: magic,
    // version, tensor count, metadata count.
    return cursor.bytes(magic, sizeof magic) && std::memcmp(magic, "GGUF", 4) == 0 && cursor.u32(version) &&
           (version == 2 || version == 3) && cursor.u64(counts.tensors) && counts.tensors >= 1 &&
           counts.tensors <= kGgufMaxCount && cursor.u64(counts.metadata) && counts.metadata <= kGgufMaxCount;
}

// Clearing the lowest set bit leaves zero only when a single bit is set: 32 & 31 is 0, but 48 & 47
// is 32.
bool is_power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

bool align_up(std::uint64_t value, std::uint64_t alignment, std::uint64_t& out) {
    // The alignment must be nonzero, since it divides here. For a value of 33 and an alignment of
    // 32, the remainder is 1 and the result is 33 + 31 = 64.
    std::uint64_t remainder = value % alignment;
    if (remainder == 0) {
        out = value;
        return true;
    }
    return !__builtin_add_overflow(value, alignment - remainder, &out);
}

}  // namespace norl
