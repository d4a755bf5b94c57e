#pragma once
// The Content-Range of a partial reply, and whether it holds the bytes a
// resumed download asked for.
#include <cstdint>
#include <optional>
#include <string_view>

namespace norl {

// "bytes first-last/complete", the complete length "*" when unknown.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> complete;
    bool operator==(const ContentRange&) const = default;
};

// The header's range; none unless it is one satisfied byte range (the unit
// in any case, white space around the value allowed) with first <= last and,
// when the complete length is given, last below it.
std::optional<ContentRange> parse_content_range(std::string_view text);

// A 206 reply continues a file at `offset` only when its range starts there
// and its complete length, when both it and the file's size are known, is
// that size. A reply without a readable range continues nothing.
bool range_continues_at(std::optional<std::string_view> content_range, std::uint64_t offset,
                        std::optional<std::uint64_t> file_size);

}  // namespace norl
