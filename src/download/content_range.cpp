/*
 * Reads the Content-Range value of a partial reply and decides whether it resumes a file at a
 * given offset; range_continues_at parses it through parse_content_range and then compares.
 */
#include "download/content_range.h"

#include <charconv>

#include "core/ascii.h"

namespace norl {
namespace {

// One or more digits that fit 64 bits, and nothing else.
std::optional<std::uint64_t> whole_number(std::string_view digits) {
    // Rejects an empty string or a non-digit start; a value past 64 bits fails in from_chars and
    // gives none.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) {
    text = trim_ascii_space(text);
    constexpr std::string_view kUnit = "bytes ";
    if (text.size() < kUnit.size() || !equals_ignoring_ascii_case(text.substr(0, kUnit.size()), kUnit))
        return std::nullopt;
    text.remove_prefix(kUnit.size());
    std::size_t dash = text.find('-');
    std::size_t slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    auto first = whole_number(text.substr(0, dash));
    auto last = whole_number(text.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *first > *last) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    std::string_view complete = text.substr(slash + 1);
    if (complete == "*") return range;
    range.complete = whole_number(complete);
    // "bytes 0-99/100" passes; "bytes 0-100/100" does not.
    if (!range.complete || range.last >= *range.complete) return std::nullopt;
    return range;
}

bool range_continues_at(std::optional<std::string_view> content_range, std::uint64_t offset,
                        std::optional<std::uint64_t> file_size) {
    auto range = content_range ? parse_content_range(*content_range) : std::nullopt;
    if (!range || range->first != offset) return false;
    return !range->complete || !file_size || *range->complete == *file_size;
}

}  // namespace norl
