#include <gtest/gtest.h>

#include "core/unicode_case.h"

namespace norl {
namespace {

TEST(UnicodeLower, FullMappingOfEveryScript) {
    struct Case {
        std::string text;
        std::string lower;
    };
    const Case cases[] = {
        {"", ""},
        {"Hello, World 42!", "hello, world 42!"},
        {"ÉCOLE Ÿ", "école ÿ"},
        {"ĀāĂ", "āāă"},                       // capitals and small letters alternate
        {"İstanbul", "i\u0307stanbul"},       // one character becomes two
        {"OPENAİ", "openai\u0307"},
        {"GRO\u212A", "grok"},                // Kelvin sign
        {"\u2126 \u212B", "ω å"},             // ohm and angstrom signs
        {"ǅ ǈ", "ǆ ǉ"},                       // title-case digraphs
        {"ẞ ß", "ß ß"},                       // capital sharp s
        {"Ꭰ Ა Ⰰ", "ꭰ ა ⰰ"},                   // Cherokee, Georgian Mtavruli, Glagolitic
        {"\U00010400\U0001E900", "\U00010428\U0001E922"},  // Deseret and Adlam, outside the first plane
        {"ǈ1 ⚙ 😀 日本", "ǉ1 ⚙ 😀 日本"},      // no case: unchanged
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}

// A capital sigma that ends a word becomes the final small sigma; case-ignorable
// characters in between do not end the word.
TEST(UnicodeLower, FinalSigma) {
    struct Case {
        std::string text;
        std::string lower;
    };
    const Case cases[] = {
        {"ΟΔΟΣ", "οδος"},
        {"ΟΔΟΣ ΣΑ", "οδος σα"},
        {"Σ", "σ"},                   // no letter before it
        {"ΑΣ.", "ας."},
        {"ΑΣ'Β", "ασ'β"},             // the word goes on after the apostrophe
        {"Α'Σ", "α'ς"},
        {"ΑΣ\u0301", "ας\u0301"},     // a combining accent is passed over
        {"1Σ", "1σ"},
        {"ΑΣΣ", "ασς"},
    };
    for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace norl
