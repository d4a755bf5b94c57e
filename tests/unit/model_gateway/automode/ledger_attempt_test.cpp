/*
 * Tests the attempt ledger's JSON codec. write_attempt_json emits keys in a fixed order, with
 * doubles formatted by format_ledger_double. attempt_from_json reads either that object form or a
 * positional array form, and refuses wrong types, missing required keys, unknown or repeated keys
 * and trailing text. Most cases start from one known-good sample text and change a single
 * substring, so each failure points at one rule. report_from_value is checked the same way against
 * its three keys.
 */
#include "model_gateway/automode/ledger_attempt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model_gateway/automode/ledger_json.h"

namespace norl {
namespace {

// Sets the required fields and only four ops fields, leaving every other optional unset so it is
// written as null; the expected strings below depend on exactly these values.
Attempt sample_attempt() {
    Attempt attempt;
    attempt.attempt_id = std::string(64, 'a');
    attempt.decision_id = std::string(64, 'b');
    attempt.arm_id = std::string(64, 'c');
    attempt.account_id = std::string(64, 'd');
    attempt.day = "2026-03-07";
    attempt.source = EvidenceSource::agent;
    attempt.outcome = Outcome::pass;
    attempt.label = EvidenceLabel::check;
    attempt.check = CheckKind::end_state;
    attempt.weight = 1;
    attempt.ops.total_ms = 1200;
    // Chosen to stay in plain notation, since the float cases put the switch to exponent form
    // below 0.00001, so the ops text reads 0.00015.
    attempt.ops.tok_per_sec = 0.00015;
    attempt.ops.cost_known = true;
    attempt.ops.cost_kind = CostKind::known;
    return attempt;
}

// The exact ops object written for the sample; the refused cases also use it as the needle that
// swaps out the whole ops value.
constexpr std::string_view kOpsText =
    R"({"firstTokenMs":null,"totalMs":1200,"tokensIn":null,"tokensOut":null,"tokPerSec":0.00015,"costUsd":null,)"
    R"("costKnown":true,"costKind":"known","planShare":null,"limitHit":false,"errorKind":null,"memoryStop":false})";

std::string sample_text() { return write_attempt_json(sample_attempt()); }

// Replaces the first occurrence of from with to in a fresh sample text; a needle absent from the
// text fails the test through EXPECT_NE.
std::string sample_with(std::string_view from, std::string_view to) {
    std::string text = sample_text();
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(LedgerFloat, ShortestFormInPlainOrExponentNotation) {
    // The cases pin the rules: integral values keep a trailing .0, negative zero keeps its sign,
    // and magnitudes from 0.00001 up to 9999999999999998.0 stay plain. From 1e16 up, and below
    // 0.00001, the exponent form is used, with a + on positive exponents and no padded zeros.
    // Digits are the shortest that round-trip, as with 0.1 + 0.2, and infinities and NaN become
    // null.
    const std::pair<double, std::string_view> cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {250.0, "250.0"},
        {0.25, "0.25"},
        {-2.5, "-2.5"},
        {0.00001, "0.00001"},
        {0.000015, "0.000015"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e-7, "1.5e-7"},
        {9.9e-6, "9.9e-6"},
        {2.5e-300, "2.5e-300"},
        {-1.5e20, "-1.5e+20"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_ledger_double(value), text) << value;
}

// Defaults the sample never sets are still written: projectKey and the other optionals as null,
// practice false, identityObserved true. The weight of 1 is written as 1.0 and the check kind as
// its hyphenated name.
TEST(LedgerAttempt, WritesEveryKeyInOrder) {
    std::string expected = R"({"attemptId":")" + std::string(64, 'a') + R"(","decisionId":")" + std::string(64, 'b') +
                           R"(","armId":")" + std::string(64, 'c') + R"(","accountId":")" + std::string(64, 'd') +
                           R"(","day":"2026-03-07","projectKey":null,"source":"agent","outcome":"pass",)" +
                           R"("label":"check","check":"end-state","weight":1.0,"escalatedTo":null,"outputDigest":null,)" +
                           R"("ops":)" + std::string(kOpsText) +
                           R"(,"practice":false,"identityObserved":true,"comparisonBlind":null})";
    EXPECT_EQ(sample_text(), expected);
}

// Pushes edge values through write and read: a quote, a newline and non-ASCII UTF-8 bytes that
// must be escaped and decoded, the largest 64-bit unsigned first_token_ms, and values written in
// exponent form.
TEST(LedgerAttempt, RoundTripKeepsRecordAndBytes) {
    Attempt attempt = sample_attempt();
    attempt.project_key = "quote\" line\n caf\xC3\xA9";
    attempt.weight = 1.5e-7;
    attempt.ops = Ops{.first_token_ms = 18446744073709551615ULL,
                      .total_ms = 0,
                      .tokens_in = 5,
                      .tokens_out = 7,
                      .tok_per_sec = 1e16,
                      .cost_usd = 0.02,
                      .cost_known = false,
                      .cost_kind = CostKind::included,
                      .plan_share = 0.5,
                      .limit_hit = true,
                      .error_kind = ErrorKind::invalid_output,
                      .memory_stop = true};
    attempt.practice.value = true;
    attempt.identity_observed.value = false;
    attempt.comparison_blind = false;
    std::string text = write_attempt_json(attempt);
    EXPECT_NE(text.find(R"("weight":1.5e-7)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("tokPerSec":1e+16)"), std::string::npos) << text;
    auto read = attempt_from_json(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, attempt);
    // Writing the parsed record must reproduce the same bytes, not just an equal record.
    EXPECT_EQ(write_attempt_json(*read), text);
}

// Each case is text that differs from the written form but must read back to the same record, or
// to the one-field variant shown.
TEST(LedgerAttempt, AcceptedVariants) {
    struct Case {
        std::string text;
        Attempt expected;
    };
    Attempt weight_one = sample_attempt();
    Attempt run_check = sample_attempt();
    run_check.check = CheckKind::run;
    Attempt without_ops_extras = sample_attempt();
    without_ops_extras.ops.cost_kind.reset();
    without_ops_extras.ops.tok_per_sec.reset();
    // The array form lists values in object-key order, with ops nested as its own twelve-element
    // array and the weight written as the integer 1.
    std::string array_form = R"([")" + std::string(64, 'a') + R"(",")" + std::string(64, 'b') + R"(",")" +
                             std::string(64, 'c') + R"(",")" + std::string(64, 'd') +
                             R"(","2026-03-07",null,"agent","pass","check","end-state",1,null,null,)" +
                             R"([null,1200,null,null,0.00015,null,true,"known",null,false,null,false]])";
    // The cases cover several variants. The three trailing keys may be left out, and null practice
    // or identityObserved reads as the defaults. Check may be an object whose single key names the
    // kind with a null payload. A nullable ops key may be omitted, and surrounding whitespace is
    // ignored.
    const Case cases[] = {
        {sample_with(R"(,"practice":false,"identityObserved":true,"comparisonBlind":null)", ""), sample_attempt()},
        {sample_with(R"("practice":false,"identityObserved":true)", R"("practice":null,"identityObserved":null)"),
         sample_attempt()},
        {sample_with(R"("weight":1.0)", R"("weight":1)"), weight_one},
        {sample_with(R"("check":"end-state")", R"("check":{"run":null})"), run_check},
        {sample_with(R"("tokensIn":null,)", ""), sample_attempt()},
        {" \n" + sample_text() + "\t ", sample_attempt()},
        {array_form, sample_attempt()},
    };
    for (const Case& c : cases) {
        auto read = attempt_from_json(c.text);
        ASSERT_TRUE(read) << c.text << ": " << read.error().message;
        EXPECT_EQ(*read, c.expected) << c.text;
    }
    // Optional ops values left out read as none.
    std::string trimmed = sample_text();
    for (std::string_view gone : {R"("tokPerSec":0.00015,)", R"("costKind":"known",)"}) {
        // Each needle carries its trailing comma, so the remaining text is still a valid object.
        trimmed.erase(trimmed.find(gone), gone.size());
    }
    auto read = attempt_from_json(trimmed);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, without_ops_extras);
}

// Contrasts with the accepted cases. tokensIn may be left out, but limitHit and weight may not.
// practice may be null but not 0. The run payload must be null. Unknown or repeated keys fail at
// the top level and inside ops, and 18446744073709551616 is one past the 64-bit unsigned range.
// Short arrays and a bare null are refused too.
TEST(LedgerAttempt, RefusedPayloads) {
    const std::string refused[] = {
        "",
        sample_text() + "x",
        sample_with(R"("weight":1.0,)", ""),
        sample_with(R"("weight":1.0)", R"("weight":null)"),
        sample_with(R"("weight":1.0)", R"("weight":"1")"),
        sample_with(R"("limitHit":false,)", ""),
        sample_with(R"("costKnown":true)", R"("costKnown":null)"),
        sample_with(R"("totalMs":1200)", R"("totalMs":-5)"),
        sample_with(R"("totalMs":1200)", R"("totalMs":12.5)"),
        sample_with(R"("totalMs":1200)", R"("totalMs":18446744073709551616)"),
        sample_with(R"("check":"end-state")", R"("check":"End-State")"),
        sample_with(R"("check":"end-state")", R"("check":"lint")"),
        sample_with(R"("check":"end-state")", R"("check":{"run":1})"),
        sample_with(R"("outcome":"pass")", R"("outcome":null)"),
        sample_with(R"("day":"2026-03-07")", R"("day":null)"),
        sample_with(R"("practice":false)", R"("practice":0)"),
        sample_with(R"("comparisonBlind":null)", R"("comparisonBlind":null,"extra":null)"),
        sample_with(R"("memoryStop":false)", R"("memoryStop":false,"extra":1)"),
        sample_with(R"("comparisonBlind":null)", R"("comparisonBlind":null,"weight":1.0)"),
        sample_with(std::string(kOpsText), "[null,1200]"),
        sample_with(std::string(kOpsText), "null"),
        R"(["a","b"])",
        "null",
    };
    for (const std::string& text : refused) EXPECT_FALSE(attempt_from_json(text)) << text;
}

// A NaN weight is written as null, and a null weight is refused on read, so such a record cannot
// round-trip.
TEST(LedgerAttempt, NonFiniteWeightIsWrittenNullAndNotReadBack) {
    Attempt attempt = sample_attempt();
    attempt.weight = std::nan("");
    std::string text = write_attempt_json(attempt);
    EXPECT_NE(text.find(R"("weight":null)"), std::string::npos) << text;
    EXPECT_FALSE(attempt_from_json(text));
}

// A report is read from an already parsed Json value. The object form takes its keys in any order
// and check as a string or a single-key object; the array form must have exactly three elements. A
// missing passed, a string passed, an extra key, an unknown check, a wrong array length or a bare
// string is refused.
TEST(LedgerReport, ReadsExactlyItsThreeKeys) {
    Report expected{.decision_id = "abc", .check = CheckKind::end_state, .passed = true};
    for (std::string_view text : {R"({"passed":true,"check":"end-state","decisionId":"abc"})",
                                  R"({"decisionId":"abc","check":{"end-state":null},"passed":true})",
                                  R"(["abc","end-state",true])"}) {
        auto read = report_from_value(Json::parse(text));
        ASSERT_TRUE(read) << text << ": " << read.error().message;
        EXPECT_EQ(*read, expected);
    }
    for (std::string_view text : {R"({"decisionId":"abc","check":"tests"})",
                                  R"({"decisionId":"abc","check":"tests","passed":"true"})",
                                  R"({"decisionId":"abc","check":"tests","passed":true,"note":"x"})",
                                  R"({"decisionId":"abc","check":"lint","passed":true})",
                                  R"(["abc","tests"])", R"(["abc","tests",true,1])", R"("abc")"}) {
        EXPECT_FALSE(report_from_value(Json::parse(text))) << text;
    }
}

}  // namespace
}  // namespace norl
