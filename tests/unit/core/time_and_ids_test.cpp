/*
 * Tests UTC text made from Unix seconds and the current time, the three-part unique ids and their
 * per-process counter, and the SHA-256 helpers, both whole and fed in pieces.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/digest.h"
#include "core/ids.h"
#include "core/time_text.h"

namespace norl {
namespace {

TEST(TimeText, CivilDatesAroundLeapDaysAndEpoch) {
    struct Case {
        std::uint64_t seconds;
        const char* text;
    };
    // The cases sit on either side of a leap day, of a century year that is not a leap year, and
    // of the change to a five-digit year, which is printed in full.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951868799, "2000-02-29T23:59:59Z"},
        {951868800, "2000-03-01T00:00:00Z"},
        {1741338303, "2025-03-07T09:05:03Z"},
        {4107542399, "2100-02-28T23:59:59Z"},  // 2100 is no leap year
        {4107542400, "2100-03-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_text_from_unix(c.seconds), c.text) << c.seconds;
}

TEST(TimeText, NowHasTheStoredForm) {
    std::string now = now_utc_text();
    // The stored form is 20 characters: a four-digit year, then two digits each for month, day,
    // hour, minute and second, with separators at fixed positions.
    ASSERT_EQ(now.size(), 20u);
    EXPECT_EQ(now.substr(4, 1) + now.substr(7, 1) + now.substr(10, 1) + now.substr(13, 1) + now.substr(16, 1) +
                  now.substr(19, 1),
              "--T::Z");
    EXPECT_GT(now_unix_seconds(), 1700000000u);
}

TEST(UniqueId, FormatAndCounter) {
    // The three parts are lowercase hexadecimal without padding, joined by hyphens; 1'000'000'000
    // becomes 3b9aca00 and 0x1f becomes 1f.
    EXPECT_EQ(format_unique_id(1'000'000'000, 0, 0x1f), "3b9aca00-0-1f");
    EXPECT_EQ(format_unique_id(0, 1, 7), "0-1-7");
    // 2^64 nanoseconds still fit: the time part is 128 bits wide.
    EXPECT_EQ(format_unique_id(static_cast<unsigned __int128>(1) << 64, 0, 1), "10000000000000000-0-1");

    auto parts = [](const std::string& id) {
        std::vector<std::string> pieces;
        std::stringstream in(id);
        for (std::string piece; std::getline(in, piece, '-');) pieces.push_back(piece);
        return pieces;
    };
    // Only the middle counter advances between the two calls, from 0 to 1; this holds only if
    // nothing earlier in this process made an id.
    auto first = parts(unique_id(0x2a));
    auto second = parts(unique_id(0x2a));
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(first[1], "0");  // the first id of this process
    EXPECT_EQ(second[1], "1");
    EXPECT_EQ(first[2], "2a");
    EXPECT_EQ(second[2], "2a");
}

TEST(Digest, KnownVectorsAndPieces) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Feeding the text in two updates must give the same digest as hashing it in one call.
    Sha256 pieces;
    pieces.update("a");
    pieces.update("bc");
    EXPECT_EQ(pieces.finish_hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace norl
