/*
 * Validates, repairs and walks UTF-8. Validation relies on sequence_ranges, which gives the
 * sequence length for each lead byte and the allowed range of each following byte. scan_utf8 stops
 * at the first fault, and utf8_lossy scans repeatedly, replacing each fault it meets. The decoding
 * helpers go through decode_utf8_at, which trusts the lead byte, so they need valid input.
 */
#include "core/utf8.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace norl {
namespace {

struct ByteRange {
    unsigned char low;
    unsigned char high;
};

constexpr ByteRange kContinuation{0x80, 0xBF};

// The well-formed sequences: the allowed range of each byte after the lead.
// Returns the sequence length, 0 for a byte that cannot lead.
std::size_t sequence_ranges(unsigned char lead, ByteRange (&next)[3]) {
    next[0] = next[1] = next[2] = kContinuation;
    // Leads from 0x80 to 0xC1 and from 0xF5 to 0xFF fall through to 0. These are lone continuation
    // bytes, two-byte overlongs and leads of code points above U+10FFFF.
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) next[0] = {0xA0, 0xBF};  // no overlongs
        if (lead == 0xED) next[0] = {0x80, 0x9F};  // no surrogates
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) next[0] = {0x90, 0xBF};  // no overlongs
        if (lead == 0xF4) next[0] = {0x80, 0x8F};  // nothing above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

Utf8Scan scan_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        ByteRange next[3];
        std::size_t length = sequence_ranges(static_cast<unsigned char>(bytes[i]), next);
        if (length == 0) return {i, 1};
        for (std::size_t k = 1; k < length; ++k) {
            // For "A\xE2\x82" the input ends inside the sequence, giving {1, 0}. For "A\xE2\x28"
            // the second byte is out of range, giving {1, 1}.
            if (i + k == bytes.size()) return {i, 0};
            auto byte = static_cast<unsigned char>(bytes[i + k]);
            // The invalid part is the lead plus the k - 1 continuation bytes that passed. The bad
            // byte is left in place to be scanned again as a possible lead.
            if (byte < next[k - 1].low || byte > next[k - 1].high) return {i, k};
        }
        i += length;
    }
    return {i, 0};
}

bool is_valid_utf8(std::string_view bytes) { return scan_utf8(bytes).valid_up_to == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        Utf8Scan scan = scan_utf8(bytes);
        text.append(bytes.substr(0, scan.valid_up_to));
        if (scan.valid_up_to == bytes.size()) break;
        text.append(kReplacementCharacter);
        // A cut-short tail is replaced as a whole, while otherwise only the invalid prefix is
        // skipped. For "a\xFFb" the scan gives {1, 1}, so the text becomes "a", then U+FFFD, then
        // "b".
        std::size_t skip = scan.invalid_length == 0 ? bytes.size() - scan.valid_up_to : scan.invalid_length;
        bytes.remove_prefix(scan.valid_up_to + skip);
    }
    return text;
}

bool is_unicode_space(char32_t c) {
    return std::any_of(std::begin(kUnicodeSpace), std::end(kUnicodeSpace),
                       [c](CodePointRange range) { return c >= range.first && c <= range.last; });
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) return true;
        // The bytes C2 80 to C2 9F encode U+0080 to U+009F. Every byte inside a multibyte
        // character is 0x80 or above, so the first test never fires within one.
        if (byte == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view text, std::size_t at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    // The length comes from the lead byte alone. Shifting 0x7F right by the length masks the
    // lead's payload bits: 0x1F for two bytes, 0x0F for three and 0x07 for four. Reading stops at
    // the end of the text, but the full length is still reported.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && at + k < text.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return {c, length};
}

void append_utf8(std::string& text, char32_t c) {
    auto byte = [](char32_t bits) { return static_cast<char>(bits); };
    if (c < 0x80) {
        text += byte(c);
    } else if (c < 0x800) {
        // For 0xE9, 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
        text += byte(0xC0 | (c >> 6));
        text += byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += byte(0xE0 | (c >> 12));
        text += byte(0x80 | ((c >> 6) & 0x3F));
        text += byte(0x80 | (c & 0x3F));
    } else {
        text += byte(0xF0 | (c >> 18));
        text += byte(0x80 | ((c >> 12) & 0x3F));
        text += byte(0x80 | ((c >> 6) & 0x3F));
        text += byte(0x80 | (c & 0x3F));
    }
}

std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        auto [c, length] = decode_utf8_at(text, 0);
        if (!is_unicode_space(c)) break;
        // Taking the minimum stops the length of a cut-short final sequence from removing more
        // bytes than the view holds.
        text.remove_prefix(std::min(length, text.size()));
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_unicode_space(decode_utf8_at(text, start).first)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto [c, length] = decode_utf8_at(text, at);
        // Text made of "a" and one four-byte character counts 3.
        units += c > 0xFFFF ? 2 : 1;
        at += length;
    }
    return units;
}

bool contains_any_of(std::string_view text, std::span<const CodePointRange> ranges) {
    for (std::size_t at = 0; at < text.size();) {
        auto [c, length] = decode_utf8_at(text, at);
        auto within = [c](CodePointRange range) { return c >= range.first && c <= range.last; };
        if (std::any_of(ranges.begin(), ranges.end(), within)) return true;
        at += length;
    }
    return false;
}

std::size_t unicode_word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t at = 0; at < text.size();) {
        auto [c, length] = decode_utf8_at(text, at);
        bool space = is_unicode_space(c);
        // A word is counted at its first non-space character, so "  ab  c" counts 2.
        if (!space && !in_word) ++words;
        in_word = !space;
        at += length;
    }
    return words;
}

}  // namespace norl
