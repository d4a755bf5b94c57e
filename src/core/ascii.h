#pragma once
// ASCII-only text helpers: bytes outside ASCII pass through unchanged, so
// they are safe on any UTF-8 text and independent of the locale.
#include <algorithm>
#include <string>
#include <string_view>

namespace norl {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Tabs and the bytes from space to tilde: the text an HTTP header value may
// carry.
inline bool is_visible_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

inline bool is_ascii_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Without leading and trailing spaces, tabs, line feeds, carriage returns,
// vertical tabs and form feeds.
inline std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Without leading and trailing spaces and tabs: an HTTP header field's
// value without the optional white space around it.
inline std::string_view trim_http_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t";
    std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace norl
