/*
 * Checks the JSON form of a Decision record. write_decision_json must emit keys in a fixed order
 * without white space, and decision_from_json must read that text back into an equal record that
 * rewrites to the same bytes. The reader also accepts a few other forms and refuses payloads that
 * differ in type, range, keys or trailing text. Most cases are made by editing the text of one
 * valid sample with sample_with, so each differs from a good record in one spot.
 */
#include "model_gateway/automode/ledger_records.h"

#include <gtest/gtest.h>

namespace norl {
namespace {

// The one valid record all cases start from; its facets must write exactly as kFacetsText, or
// edits aimed at that text find nothing.
Decision sample_decision() {
    Decision decision;
    decision.decision_id = std::string(64, 'a');
    decision.at = 1700000000;
    decision.caller = Caller::mcp_local;
    decision.task_type = TaskType::code_change;
    decision.facets = Facets{.is_private = true, .needs_web = true, .size = Size::m};
    decision.type_source = TypeSource::declared;
    decision.arm_id = std::string(64, 'b');
    decision.epoch = 7;
    decision.account_id = std::string(64, 'c');
    decision.tier = Tier::reported;
    return decision;
}

// The facets object as written: private, hasImage, needsWeb, needsTools, hasEffects, size, unsure
// in that order, with unset booleans written as false.
constexpr std::string_view kFacetsText =
    R"({"private":true,"hasImage":false,"needsWeb":true,"needsTools":false,"hasEffects":false,"size":"m","unsure":false})";

std::string sample_text() { return write_decision_json(sample_decision()); }

// The sample's text with `from` replaced by `to` (which must occur).
std::string sample_with(std::string_view from, std::string_view to) {
    std::string text = sample_text();
    // find gives the first occurrence, so each `from` must be unique in the sample; the callers
    // include the value with the key, as in "at":1700000000.
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(LedgerRecords, WritesKeysInOrderWithoutWhiteSpace) {
    std::string expected = R"({"decisionId":")" + std::string(64, 'a') + R"(","at":1700000000,"caller":"mcp-local",)" +
                           R"("taskType":"code-change","facets":)" + std::string(kFacetsText) +
                           R"(,"typeSource":"declared","armId":")" + std::string(64, 'b') + R"(","epoch":7,"accountId":")" +
                           std::string(64, 'c') + R"(","tier":"reported","confidence":null})";
    // The confidence key is always written, here as null, and is the last key.
    EXPECT_EQ(sample_text(), expected);
    EXPECT_EQ(facets_json_text(sample_decision().facets), kFacetsText);
}

TEST(LedgerRecords, RoundTripKeepsRecordAndBytes) {
    Decision decision = sample_decision();
    decision.decision_id = "quote\" backslash\\ line\n tab\t bell\x07 caf\xC3\xA9 /\x7F";
    // at sits at the uint64 maximum and epoch at the uint32 maximum, so reading back equal needs
    // whole-number parsing across the full unsigned ranges; a double cannot hold
    // 18446744073709551615 exactly.
    decision.at = 18446744073709551615ULL;
    decision.epoch = 4294967295U;
    decision.facets.unsure = true;
    std::string text = write_decision_json(decision);
    EXPECT_NE(text.find(R"("quote\" backslash\\ line\n tab\t bell\u0007 caf)" "\xC3\xA9 /\x7F\""),
              std::string::npos)
        << text;
    auto read = decision_from_json(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, decision);
    // Rewriting what was read gives the same bytes, so escaping and reading undo each other.
    EXPECT_EQ(write_decision_json(*read), text);
}

TEST(LedgerRecords, AcceptedVariants) {
    const std::string facets_without_unsure =
        R"({"size":"m","hasEffects":false,"needsTools":false,"needsWeb":true,"hasImage":false,"private":true})";
    const std::string facets_array = R"([true,false,true,false,false,"m"])";
    std::string all_values = R"([")" + std::string(64, 'a') + R"(",1700000000,"mcp-local","code-change",)" +
                             facets_array + R"(,"declared",")" + std::string(64, 'b') + R"(",7,")" +
                             std::string(64, 'c') + R"(","reported",null])";
    // Accepted forms: facets keys in any order and without unsure; facets as a six- or
    // seven-element array with size in either enumeration form; tier as a one-key object; white
    // space around the record; and the whole record as an array of values in key order. Each must
    // read as the sample and rewrite to its canonical text.
    const std::string texts[] = {
        sample_with(std::string(kFacetsText), facets_without_unsure),
        sample_with(std::string(kFacetsText), facets_array),
        sample_with(std::string(kFacetsText), R"([true,false,true,false,false,{"m":null},false])"),
        sample_with(R"("tier":"reported")", R"("tier":{"reported":null})"),
        " \t\r\n" + sample_text() + " \n",
        all_values,
    };
    for (const std::string& text : texts) {
        auto read = decision_from_json(text);
        ASSERT_TRUE(read) << text << ": " << read.error().message;
        EXPECT_EQ(*read, sample_decision()) << text;
        EXPECT_EQ(write_decision_json(*read), sample_text());
    }
    // Keys in another order, from an already parsed value.
    auto read = decision_from_json_value(Json::parse(sample_text()));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, sample_decision());
}

TEST(LedgerRecords, RefusedPayloads) {
    // Refused forms: empty or blank text, trailing or doubled text, and a leading byte order mark.
    // Also refused are a missing, non-null, extra or repeated key; a number with a fraction,
    // exponent or sign, or beyond its range; a string where a number belongs; wrong-case or
    // unknown spellings; wrong types for facets; and arrays of the wrong length.
    const std::string refused[] = {
        "",
        " ",
        sample_text() + "x",
        sample_text() + sample_text(),
        "\xEF\xBB\xBF" + sample_text(),
        sample_with(R"(,"confidence":null)", ""),
        sample_with(R"("confidence":null)", R"("confidence":0.5)"),
        sample_with(R"("confidence":null)", R"("confidence":{})"),
        sample_with(R"("confidence":null)", R"("confidence":null,"extra":1)"),
        sample_with(R"("confidence":null)", R"("confidence":null,"epoch":7)"),  // repeated key
        sample_with(R"("at":1700000000)", R"("at":1700000000.0)"),
        sample_with(R"("at":1700000000)", R"("at":17e8)"),
        sample_with(R"("at":1700000000)", R"("at":-1)"),
        sample_with(R"("at":1700000000)", R"("at":18446744073709551616)"),
        sample_with(R"("at":1700000000)", R"("at":1e400)"),  // too large for a float: not infinity
        sample_with(R"("at":1700000000)", R"("at":"1700000000")"),
        sample_with(R"("epoch":7)", R"("epoch":4294967296)"),
        sample_with(R"("epoch":7)", R"("epoch":null)"),
        sample_with(R"("caller":"mcp-local")", R"("caller":"MCP-local")"),
        sample_with(R"("taskType":"code-change")", R"("taskType":"coding")"),
        sample_with(R"("taskType":"code-change")", R"("taskType":{"act":null,"tests":null})"),
        sample_with(R"("taskType":"code-change")", R"("taskType":{"act":true})"),
        sample_with(R"("taskType":"code-change")", R"("taskType":11)"),
        sample_with(R"("typeSource":"declared")", R"("typeSource":"")"),
        sample_with(R"("tier":"reported")", R"("tier":{})"),
        sample_with(R"("armId":")" + std::string(64, 'b') + "\"", R"("armId":null)"),
        sample_with(R"("size":"m")", R"("size":"L")"),
        sample_with(R"("private":true)", R"("private":1)"),
        sample_with(R"("private":true)", R"("private":"yes")"),
        sample_with(R"("private":true,)", ""),
        sample_with(R"("unsure":false)", R"("unsure":false,"other":false)"),
        sample_with(R"("unsure":false)", R"("unsure":null)"),
        sample_with(std::string(kFacetsText), R"([true,false,true,false,false])"),
        sample_with(std::string(kFacetsText), R"([true,false,true,false,false,"m",false,false])"),
        sample_with(std::string(kFacetsText), "null"),
        R"(["a",1,"mcp-local"])",
        "null",
        "true",
        "17",
        R"("text")",
    };
    for (const std::string& text : refused) {
        auto read = decision_from_json(text);
        EXPECT_FALSE(read) << text;
        if (!read) {
            // A refusal must carry a message, not only a failed result.
            EXPECT_FALSE(read.error().message.empty());
        }
    }
}

TEST(LedgerRecords, FailureNamesTheKey) {
    auto read = decision_from_json(sample_with(R"("epoch":7)", R"("epoch":4294967296)"));
    ASSERT_FALSE(read);
    // The message is the key at fault, then ": ", then what was expected; the upper bound given
    // for epoch is the uint32 maximum.
    EXPECT_EQ(read.error().message, "epoch: expected a whole number from 0 to 4294967295");
    read = decision_from_json(sample_with(R"("confidence":null)", R"("confidence":null,"extra":1)"));
    ASSERT_FALSE(read);
    // An unknown key is named in the message itself, not folded into a neighbouring key.
    EXPECT_EQ(read.error().message, "extra: unknown key");
}

}  // namespace
}  // namespace norl
