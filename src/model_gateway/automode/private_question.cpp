/*
 * Decides whether a text looks private by lowering its ASCII letters once and then running four
 * separate tests on that copy. The tests are substring phrases, whole short words, a long run of
 * digits, and a secret-key prefix followed by a long enough tail. A match in any one test is
 * enough, and the tests share nothing but the lowered text.
 */
#include "model_gateway/automode/private_question.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/ascii.h"

namespace norl {
namespace {

// Plain substrings, no word edges: the stems ("depress", "pregnan") also
// catch the longer words that start with them.
constexpr std::array<std::string_view, 38> kPrivatePhrases = {
    "password",     "passcode",     "pin code",       "social security", "passport",        "bank account",
    "bank statement", "routing number", "credit card", "card number",    "api key",         "secret key",
    "private key",  "diagnose",     "diagnosis",      "symptom",         "medication",      "prescription",
    "blood test",   "lab results",  "test results",   "therapist",       "therapy",         "depress",
    "anxiety",      "my doctor",    "pregnan",        "salary",          "payslip",         "tax return",
    "my address",   "lawsuit",      "my lawyer",      "divorce",         "confidential",    "keep this private",
    "keep it private", "this is private",
};

// Too short to search inside words ("classnames", "agenda").
constexpr std::array<std::string_view, 3> kPrivateWords = {"ssn", "iban", "nda"};

// The published prefix of OpenAI secret API keys.
constexpr std::string_view kSecretKeyPrefix = "sk-";
// Counted in key characters directly after the prefix.
constexpr std::size_t kSecretKeyMinTail = 16;

// Card and account numbers: this many digits, spaces and hyphens allowed
// between them.
constexpr int kLongDigitRun = 13;

// Independent of locale, and every non-ASCII byte counts as not alphanumeric.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool contains_phrase(std::string_view lower) {
    return std::any_of(kPrivatePhrases.begin(), kPrivatePhrases.end(),
                       [&](std::string_view phrase) { return lower.find(phrase) != std::string_view::npos; });
}

// Underscores, punctuation, white space and non-ASCII bytes are word edges.
bool contains_whole_word(std::string_view lower, std::string_view word) {
    // Each search starts after the previous match. In "classnames", "ssn" is found but has a
    // letter on both sides, while "my ssn: 1" matches.
    for (std::size_t at = lower.find(word); at != std::string_view::npos; at = lower.find(word, at + word.size())) {
        bool edge_before = at == 0 || !is_ascii_alnum(lower[at - 1]);
        std::size_t end = at + word.size();
        bool edge_after = end == lower.size() || !is_ascii_alnum(lower[end]);
        if (edge_before && edge_after) return true;
    }
    return false;
}

// Spaces and hyphens neither count nor reset the run, so "4111 1111-1111 1" reaches 13 digits and
// matches.
bool contains_long_digit_run(std::string_view lower) {
    int digits = 0;
    for (char c : lower) {
        if (c >= '0' && c <= '9') {
            if (++digits >= kLongDigitRun) return true;
        } else if (c != ' ' && c != '-') {
            digits = 0;
        }
    }
    return false;
}

bool is_key_character(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

bool contains_secret_key(std::string_view lower) {
    // Moving on by one from each prefix checks every occurrence, including one that lies inside
    // the tail of an earlier one.
    for (std::size_t at = lower.find(kSecretKeyPrefix); at != std::string_view::npos;
         at = lower.find(kSecretKeyPrefix, at + 1)) {
        std::string_view tail = lower.substr(at + kSecretKeyPrefix.size());
        // Hyphens and underscores count toward the tail, so "sk-" followed by 16 such characters
        // is enough to match.
        std::size_t run = std::find_if_not(tail.begin(), tail.end(), is_key_character) - tail.begin();
        if (run >= kSecretKeyMinTail) return true;
    }
    return false;
}

}  // namespace

bool looks_private(std::string_view text) {
    const std::string lower = ascii_lower(text);
    return contains_phrase(lower) ||
           std::any_of(kPrivateWords.begin(), kPrivateWords.end(),
                       [&](std::string_view word) { return contains_whole_word(lower, word); }) ||
           contains_long_digit_run(lower) || contains_secret_key(lower);
}

}  // namespace norl
