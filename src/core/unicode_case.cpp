/*
 * Lower-cases UTF-8 text one code point at a time. A capital sigma is settled by looking at the
 * characters around it, a code point in the special table takes its multi-character lower form,
 * and every other code point goes through sorted runs of simple mappings. Property and run lookups
 * both use a binary search for the last entry that starts at or before the code point. The search
 * only reads tables that are sorted by their first code point.
 */
#include "core/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

#include "core/utf8.h"

namespace norl {
namespace {

// A run maps first, first + stride and so on up to last by adding delta. With first 0x100, stride
// 2 and delta 1, the code point 0x102 would become 0x103 while 0x101 would stay as it is.
struct LowerRun {
    char32_t first;
    char32_t last;
    std::uint8_t stride;
    std::int32_t delta;
};

struct LowerSpecial {
    char32_t c;
    std::string_view lower;  // UTF-8
};

#include "core/unicode_case_tables.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr std::string_view kSmallSigma = "\xCF\x83";
constexpr std::string_view kFinalSmallSigma = "\xCF\x82";

// The last element whose `first` is not above `c`, or `end`.
template <typename Table>
auto last_starting_at_or_before(const Table& table, char32_t c) {
    auto after = std::upper_bound(std::begin(table), std::end(table), c,
                                  [](char32_t value, const auto& entry) { return value < entry.first; });
    // upper_bound finds the first entry that starts above c, so the entry before it is the answer.
    // When c lies below every entry there is no such entry.
    return after == std::begin(table) ? std::end(table) : std::prev(after);
}

bool has_property(const auto& ranges, char32_t c) {
    auto range = last_starting_at_or_before(ranges, c);
    // Only the range that was found is tested, so a code point covered by an earlier, overlapping
    // range would be missed.
    return range != std::end(ranges) && c <= range->last;
}

char32_t simple_lower(char32_t c) {
    auto run = last_starting_at_or_before(kLowerRuns, c);
    if (run == std::end(kLowerRuns) || c > run->last || (c - run->first) % run->stride != 0) return c;
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + run->delta);
}

std::optional<std::string_view> special_lower(char32_t c) {
    for (const LowerSpecial& special : kLowerSpecials)
        if (special.c == c) return special.lower;
    return std::nullopt;
}

// Whether the first character that is not case-ignorable, walking away from
// the sigma, is a cased letter.
bool cased_before(std::string_view text, std::size_t at) {
    while (at > 0) {
        std::size_t start = at - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t c = decode_utf8_at(text, start).first;
        if (!has_property(kCaseIgnorable, c)) return has_property(kCased, c);
        at = start;
    }
    return false;
}

bool cased_after(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        auto [c, length] = decode_utf8_at(text, at);
        if (!has_property(kCaseIgnorable, c)) return has_property(kCased, c);
        at += length;
    }
    return false;
}

// A capital sigma ends a word when a cased letter comes before it and none
// after it (case-ignorable characters such as apostrophes passed over).
bool ends_word(std::string_view text, std::size_t at, std::size_t length) {
    return cased_before(text, at) && !cased_after(text, at + length);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    std::string lower;
    lower.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto [c, length] = decode_utf8_at(text, at);
        // The sigma test runs before the special table is consulted, so no table entry can
        // override the final-sigma rule.
        if (c == kCapitalSigma)
            lower.append(ends_word(text, at, length) ? kFinalSmallSigma : kSmallSigma);
        else if (auto special = special_lower(c))
            lower.append(*special);
        else
            append_utf8(lower, simple_lower(c));
        at += length;
    }
    return lower;
}

}  // namespace norl
