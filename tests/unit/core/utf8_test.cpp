#include <gtest/gtest.h>

#include "core/utf8.h"

namespace norl {
namespace {

TEST(Utf8, Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},               // é
        {"\xF0\x9F\x98\x80", true},       // emoji
        {"\xC3", false},                  // cut short
        {"\xC0\xAF", false},              // overlong
        {"\xED\xA0\x80", false},          // surrogate
        {"\xF4\x90\x80\x80", false},      // above U+10FFFF
        {"\x80", false},                  // stray continuation
        {std::string("a\0b", 3), true},   // NUL is a valid character
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
}

}  // namespace
}  // namespace norl

namespace norl {
namespace {

TEST(Utf8, ScanFindsTheFirstFault) {
    struct Case {
        std::string bytes;
        std::size_t valid_up_to;
        std::size_t invalid_length;
    };
    const Case cases[] = {
        {"abc", 3, 0},
        {"a\xE2\x82", 1, 0},          // euro sign cut short
        {"a\xF0\x9F\x98", 1, 0},      // emoji cut short
        {"a\xE2\x82" "b", 1, 2},      // the two bytes that began a character
        {"a\xFF" "b", 1, 1},          // never a lead byte
        {"\xE0\x80\x80", 0, 1},       // overlong: the second byte is already wrong
        {"\xED\xA0\x80", 0, 1},       // surrogate
        {"\xC3\xA9\x80", 2, 1},       // stray continuation after a character
    };
    for (const auto& c : cases) {
        Utf8Scan scan = scan_utf8(c.bytes);
        EXPECT_EQ(scan.valid_up_to, c.valid_up_to) << c.bytes;
        EXPECT_EQ(scan.invalid_length, c.invalid_length) << c.bytes;
    }
}

TEST(Utf8, LossyReplacesEachBadSequenceOnce) {
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(utf8_lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("a\xFF\xFE"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("end\xF0\x9F\x98"), "end\xEF\xBF\xBD");
}

TEST(TrimUnicodeSpace, RemovesWhiteSpaceOfAnyWidthAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"  token\t\n", "token"},
        {"\xC2\xA0token\xE3\x80\x80", "token"},            // no-break space, ideographic space
        {"\xE2\x80\x80 in\xC2\xA0side \xE2\x80\xA9", "in\xC2\xA0side"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},        // letters that are not spaces stay
        {" \xC2\x85 ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.text;
}

TEST(Utf16LengthAndWords, CountCharactersNotBytes) {
    struct Case {
        std::string text;
        std::size_t utf16_units;
        std::size_t words;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"  \t ", 4, 0},
        {"two words", 9, 2},
        {"caf\xC3\xA9 au lait", 12, 3},                  // é: two bytes, one unit
        {"\xF0\x9F\x98\x80", 2, 1},                       // outside the BMP: two units
        {"a\xC2\xA0" "b\xE3\x80\x80" "c\xC2\x85" "d", 7, 4},  // NBSP, IDEOGRAPHIC SPACE, NEXT LINE
        {"a\xE2\x80\x8B" "b", 3, 1},                     // ZERO WIDTH SPACE is no white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_length(c.text), c.utf16_units) << c.text;
        EXPECT_EQ(unicode_word_count(c.text), c.words) << c.text;
    }
}

}  // namespace
}  // namespace norl
