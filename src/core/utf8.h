#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace norl {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Where the first fault of a byte string lies. The bytes before
// `valid_up_to` are well-formed. When that is not the whole string, either
// the rest is the start of a character cut short (`invalid_length` 0) or
// `invalid_length` bytes form an invalid sequence (the longest start of a
// well-formed character, at least one byte).
struct Utf8Scan {
    std::size_t valid_up_to = 0;
    std::size_t invalid_length = 0;
};
Utf8Scan scan_utf8(std::string_view bytes);

// The bytes as text, each invalid or cut-short sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace norl
