#include "net/redaction.h"

#include <gtest/gtest.h>

namespace norl {
namespace {

const std::string kHex64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

TEST(Redaction, RulesAndTheirNeighbours) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        // 1: PEM private-key blocks, ended or not.
        {"a -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY----- b", "a [redacted private key] b"},
        {"-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n-----BEGIN PRIVATE KEY-----\nxyz",
         "[redacted private key]\n[redacted private key]"},
        {"-----BEGIN PUBLIC KEY-----\nabc", "-----BEGIN PUBLIC KEY-----\nabc"},
        {"-----begin private key-----", "-----begin private key-----"},
        // 2: bearer tokens; the word keeps its case.
        {"Authorization Bearer abc.def-ghi", "Authorization Bearer [redacted]"},
        {"BEARER  tok\"rest", "BEARER  [redacted]\"rest"},
        {"bearer\u00a0tok", "bearer\u00a0[redacted]"},  // no-break space is white space
        {"(bearer tok) x", "(bearer [redacted]) x"},
        {"xbearer tok", "xbearer tok"},
        {"\u00e9bearer tok", "\u00e9bearer tok"},  // a letter before: no word boundary
        // 3: values of secret-named keys.
        {"a=1&password=hunter2&b=2", "a=1&password=[redacted]&b=2"},
        {R"({"api_key": "a b c", "x": 1})", R"({"api_key": [redacted], "x": 1})"},
        {R"({'Refresh-Token': 'x \' y'})", R"({'Refresh-Token': [redacted]})"},
        {"localApiToken = abc;rest", "localApiToken = [redacted];rest"},
        {"ACCESS_TOKEN:abc def", "ACCESS_TOKEN:[redacted] def"},
        {"secret=s private_key=k privatekey=p", "secret=[redacted] private_key=[redacted] privatekey=[redacted]"},
        {"tokens=5", "tokens=5"},
        {"password\u2003=\u2003x", "password\u2003=\u2003[redacted]"},
        // 4: published token prefixes, after a word boundary.
        {"key sk-abc123 end", "key [redacted] end"},
        {"sk-proj-abc sk-ant-api03-x hf_abc qm_x1", "[redacted] [redacted] [redacted] [redacted]"},
        {"ghp_a gho_b ghu_c ghs_d ghr_e github_pat_11AB", "[redacted] [redacted] [redacted] [redacted] [redacted] [redacted]"},
        {"(sk-abc),[hf_x];'qm_y'&ghp_z}", "([redacted]),[[redacted]];'[redacted]'&[redacted]}"},
        {"ask-me task_sk-1 xhf_a SK-abc Hf_abc", "ask-me task_sk-1 xhf_a SK-abc Hf_abc"},
        {"sk- alone", "sk- alone"},
        {"-sk-abc", "-[redacted]"},
        {"\u00e9hf_abc", "\u00e9hf_abc"},
        {"hf_abc\u0085next", "[redacted]\u0085next"},  // NEXT LINE is white space
        {"hf_abc\u3000next", "[redacted]\u3000next"},
        // 5: 64 hexadecimal digits standing alone.
        {"sha=" + kHex64, "sha=[redacted]"},
        {"x" + kHex64, "x" + kHex64},
        {kHex64 + "0", kHex64 + "0"},
        {kHex64.substr(1), kHex64.substr(1)},
        // Rules run in order: a bearer token is gone before the prefix rule.
        {"Bearer sk-abc", "Bearer [redacted]"},
        // Bytes that are not UTF-8 do not stop the rules.
        {"\xff token=abc", "\xff token=[redacted]"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(redact(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace norl
