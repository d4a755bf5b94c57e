#include "download/content_range.h"

#include <gtest/gtest.h>

namespace norl {
namespace {

// 2^64 − 1, the largest std::uint64_t, used to show the parser's upper bound.
constexpr std::uint64_t kMax = 18446744073709551615u;

TEST(ContentRange, ReadsOneSatisfiedByteRange) {
    struct Case {
        std::string_view text;
        std::optional<ContentRange> range;
    };
    // The unit is matched without regard to case, and whitespace around the header is trimmed.
    // Exactly one space must follow the unit. Numbers are plain decimal with no sign, hex or
    // exponent, and must fit 64 bits. first must not exceed last, and last must be below a known
    // total.
    const Case cases[] = {
        {"bytes 0-9/10", ContentRange{0, 9, 10}},
        {"bytes 1048576-9999999/10000000", ContentRange{1048576, 9999999, 10000000}},
        {"bytes 5-5/*", ContentRange{5, 5, std::nullopt}},
        {"Bytes 0-0/1", ContentRange{0, 0, 1}},
        {"  bytes 2-3/4\t", ContentRange{2, 3, 4}},
        {"bytes 0-18446744073709551614/18446744073709551615", ContentRange{0, kMax - 1, kMax}},
        {"bytes 0-18446744073709551615/*", ContentRange{0, kMax, std::nullopt}},
        {"", std::nullopt},
        {"bytes", std::nullopt},
        {"bytes */10", std::nullopt},  // the form of a 416
        {"bytes 0-9", std::nullopt},
        {"bytes 0-9/", std::nullopt},
        {"bytes 9-0/10", std::nullopt},
        {"bytes 0-10/10", std::nullopt},  // past the end
        {"bytes 0-9/10 ", ContentRange{0, 9, 10}},
        {"bytes  0-9/10", std::nullopt},
        {"bytes -1-9/10", std::nullopt},
        {"bytes +0-9/10", std::nullopt},
        {"bytes 0-+9/10", std::nullopt},
        {"bytes 0x0-9/10", std::nullopt},
        {"bytes 0-9/1e3", std::nullopt},
        {"bytes 0-9/18446744073709551616", std::nullopt},
        {"bytes 0-9/10/10", std::nullopt},
        {"bytes 0-9-9/10", std::nullopt},
        {"items 0-9/10", std::nullopt},
        {"bytes=0-9/10", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_content_range(c.text), c.range) << c.text;
}

TEST(ContentRange, AResumeNeedsItsOffsetAndTheFilesSize) {
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t offset;
        std::optional<std::uint64_t> size;
        bool continues;
    };
    // The range must start at the offset. A total, when given, must equal the known size, so 6000
    // against 5000 fails. "*" or an unknown size is accepted. A missing header fails even at
    // offset 0.
    const Case cases[] = {
        {"bytes 1000-4999/5000", 1000, 5000, true},
        {"bytes 1000-4999/*", 1000, 5000, true},
        {"bytes 1000-4999/5000", 1000, std::nullopt, true},
        {"bytes 0-4999/5000", 0, 5000, true},
        {"bytes 500-4499/5000", 1000, 5000, false},
        {"bytes 1500-4999/5000", 1000, 5000, false},
        {"bytes 1000-4999/6000", 1000, 5000, false},
        {"bytes 1000-4999/5000", 0, 5000, false},
        {"bytes */5000", 1000, 5000, false},
        {"", 1000, 5000, false},
        {std::nullopt, 1000, 5000, false},
        {std::nullopt, 0, std::nullopt, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(range_continues_at(c.header, c.offset, c.size), c.continues)
            << c.header.value_or("(none)") << " at " << c.offset;
}

}  // namespace
}  // namespace norl
