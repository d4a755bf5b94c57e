#include <gtest/gtest.h>

#include "core/ascii.h"

namespace norl {
namespace {

// Only A to Z change: the bytes of other letters, in UTF-8 or in a one-byte
// code page, pass through unchanged.
TEST(Ascii, LowerChangesOnlyAsciiLetters) {
    struct Case {
        std::string_view text;
        std::string_view lower;
    };
    const Case cases[] = {
        {"", ""},
        {"Content-Type", "content-type"},
        {"@AZ[`az{", "@az[`az{"},                // the bytes around both letter ranges
        {"STRASSE \xC3\x9F", "strasse \xC3\x9F"},  // ß
        {"\xE1\xBA\x9E", "\xE1\xBA\x9E"},          // capital ẞ
        {"\xC5\xBF", "\xC5\xBF"},                  // long s, which folds to s elsewhere
        {"\xC4\xB0", "\xC4\xB0"},                  // dotted capital I
        {"\xC0\xC9\xDE", "\xC0\xC9\xDE"},          // capitals of a one-byte Latin code page
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
}

TEST(Ascii, EqualsIgnoringCaseFoldsOnlyAscii) {
    EXPECT_TRUE(equals_ignoring_ascii_case("Application/JSON", "application/json"));
    EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
    EXPECT_FALSE(equals_ignoring_ascii_case("abc", "abcd"));
    EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x9F", "ss"));
    EXPECT_FALSE(equals_ignoring_ascii_case("\xC5\xBF", "s"));
    EXPECT_FALSE(equals_ignoring_ascii_case("@", "`"));  // 0x40 and 0x60 differ by the case bit only
}

TEST(Ascii, VisibleAsciiBoundaries) {
    struct Case {
        std::string text;
        bool visible;
    };
    const Case cases[] = {
        {"", true},
        {"Bearer abc", true},
        {"\t", true},
        {" ", true},
        {"~", true},
        {"\x1F", false},
        {"\x7F", false},
        {"\n", false},
        {"\r", false},
        {std::string(1, '\0'), false},
        {"\x80", false},
        {"caf\xC3\xA9", false},
        {"ok\x7F", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_visible_ascii(c.text), c.visible) << c.text;
}

}  // namespace
}  // namespace norl
