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

// Without leading and trailing Unicode white space (U+0009-U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). The text must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace norl
