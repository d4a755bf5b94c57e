#include "model_gateway/automode/private_question.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norl {
namespace {

struct Case {
    std::string text;
    bool expected;
};

void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(looks_private(c.text), c.expected) << '"' << c.text << '"';
}

TEST(LooksPrivate, Phrases) {
    expect_cases({
        {"", false},
        {"What is my PASSWORD policy", true},  // ASCII letters are folded first
        {"PA\xC3\x9FWORD reset", false},        // no Unicode folding: "ß" is not "ss"
        {"my api \xE2\x84\xAA" "ey", false},  // the Kelvin sign is not lowered to "k"
        {"I feel depressed", true},
        {"the depression of 1929", true},
        {"Am I pregnant?", true},
        {"physiotherapy near the station", true},  // "therapy" inside a longer word
        {"my credit card was declined", true},
        {"creditcard", false},
        {"Please Keep This Private", true},
        {"keep this privat", false},
        {"What is the capital of France", false},
        {"pin-code", false},
    });
}

// Each phrase and short word of the list marks a question that is
// otherwise plain: one lost or misspelt entry would let such a question
// leave this computer under "always".
TEST(LooksPrivate, EveryListedPhraseAndWordMarksAPlainQuestion) {
    const std::vector<std::string> listed = {
        "password",     "passcode",       "pin code",        "social security", "passport",
        "bank account", "bank statement", "routing number",  "credit card",     "card number",
        "api key",      "secret key",     "private key",     "diagnose",        "diagnosis",
        "symptom",      "medication",     "prescription",    "blood test",      "lab results",
        "test results", "therapist",      "therapy",         "depression",      "anxiety",
        "my doctor",    "pregnancy",      "salary",          "payslip",         "tax return",
        "my address",   "lawsuit",        "my lawyer",       "divorce",         "confidential",
        "keep this private", "keep it private", "this is private",
        "ssn",          "iban",           "nda",
    };
    for (const std::string& entry : listed) {
        const std::string question = "Could you explain " + entry + " in simple words?";
        EXPECT_TRUE(looks_private(question)) << '"' << question << '"';
    }
    // Near misses stay plain.
    expect_cases({
        {"Could you explain rainbows in simple words?", false},
        {"What does a doctor do all day?", false},   // not "my doctor"
        {"How do lawyers bill their hours?", false},  // not "my lawyer"
        {"Parse the address field of this form", false},
        {"Write a test for the result parser", false},
        {"The secret to good bread is time", false},
        {"Is the bank open on Sunday?", false},
        {"Keep it simple, please", false},
    });
}

TEST(LooksPrivate, WholeWords) {
    expect_cases({
        {"my SSN is", true},
        {"ssn", true},               // the whole text
        {"classnames", false},       // inside a word
        {"ssn_123", true},           // an underscore is a word edge
        {"(ssn)", true},
        {"ssn1", false},             // a digit is no word edge
        {"2ssn", false},
        {"\xC3\xA9ssn\xC3\xA9", true},  // non-ASCII letters are word edges
        {"agenda", false},           // "nda" after a letter
        {"NDA draft", true},
        {"agenda and an nda", true},  // a later occurrence still counts
        {"my IBAN please", true},
        {"ibanez guitar", false},
    });
}

TEST(LooksPrivate, LongDigitRuns) {
    expect_cases({
        {"1234567890123", true},             // 13 digits
        {"123456789012", false},             // 12 digits
        {"call 4111 1111 1111 1", true},     // groups with spaces
        {"4111-1111-1111-1", true},          // groups with hyphens
        {"4111 - 1111 -- 1111 1", true},     // several separators in a row
        {"4111.1111.1111.1111", false},      // a dot resets the counter
        {"123456 x 1234567", false},         // a letter resets the counter
        {"4111\t1111\t1111\t1111", false},   // so does a tab: only U+0020 is skipped
        {"12345678901\xEF\xBC\x92" "3", false},  // a full-width digit is no ASCII digit
    });
}

TEST(LooksPrivate, SecretKeys) {
    expect_cases({
        {"sk-abcdefghijklmnop", true},          // 16 characters after the prefix
        {"sk-abcdefghijklmno", false},          // 15
        {"SK-ABCDEFGHIJKLMNOP", true},          // folded like everything else
        {"key sk-abc_def-ghi_jkl-m please", true},  // underscores and hyphens belong to the key
        {"sk-abcdefgh ijklmnop", false},        // a space ends the run
        {"task-abcdefghijklmnop", true},        // the prefix is found inside a longer word
        {"sk-short and sk-abcdefghijklmnopq", true},  // every occurrence is looked at
        {"sk_abcdefghijklmnop", false},
        {"sk-", false},
    });
}

}  // namespace
}  // namespace norl
