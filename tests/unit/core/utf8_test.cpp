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
