#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

struct CodePointRange {
    char32_t first;
    char32_t last;  // inclusive
};

// Unicode white space (the White_Space property).
inline constexpr CodePointRange kUnicodeSpace[] = {
    {0x09, 0x0D}, {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

bool is_unicode_space(char32_t c);

// True when the text holds a control character: U+0000 to U+001F or U+007F
// to U+009F (in UTF-8 the bytes C2 80 to C2 9F). Any bytes may be given.
bool has_control_character(std::string_view text);

// The functions below take valid UTF-8 text.

// The code point whose encoding starts at byte `at`, and its length in bytes.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view text, std::size_t at);

// Appends the encoding of a Unicode scalar value.
void append_utf8(std::string& text, char32_t c);

// Without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

// The number of UTF-16 code units the text takes: 2 for a character outside
// the Basic Multilingual Plane, else 1.
std::size_t utf16_length(std::string_view text);

// True when some character of the text lies in one of the ranges.
bool contains_any_of(std::string_view text, std::span<const CodePointRange> ranges);

// The number of maximal runs of characters that are not Unicode white space.
std::size_t unicode_word_count(std::string_view text);

}  // namespace norl
