/*
 * Builds unique ids by writing a timestamp, a per-process counter and a process id in hexadecimal.
 */
#include "core/ids.h"

#include <atomic>

#include "core/time_text.h"

namespace norl {
namespace {

// Each digit is inserted at the front, so 255 gives "ff". Zero is handled apart because the loop
// would leave it empty.
std::string hex_of(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value != 0) {
        digits.insert(digits.begin(), "0123456789abcdef"[static_cast<unsigned>(value & 0xf)]);
        value >>= 4;
    }
    return digits;
}

std::atomic<std::uint64_t> id_counter{0};

}  // namespace

std::string format_unique_id(unsigned __int128 nanos, std::uint64_t counter, std::uint32_t pid) {
    return hex_of(nanos) + "-" + hex_of(counter) + "-" + hex_of(pid);
}

std::string unique_id(std::uint32_t process_id) {
    std::uint64_t counter = id_counter.fetch_add(1);
    return format_unique_id(now_unix_nanos(), counter, process_id);
}

}  // namespace norl
