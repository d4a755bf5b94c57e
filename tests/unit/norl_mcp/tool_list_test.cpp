/*
 * Checks the tool list the agent sees against a hand-written golden file of 11 definitions. Every
 * one of the eight gate combinations is compared with a slice of that file. The tests also pin
 * down the serialized form (sorted keys, and whole-number bounds written as integers) and the
 * fixed limit sentences built from constants.
 */
#include <gtest/gtest.h>

#include "norl_mcp/tool_list.h"
#include "norl_mcp/tool_table.h"
#include "temp_dir.h"

namespace norl {
namespace {

// Written by hand from the tool descriptions, with every gate open.
Json golden_tools() {
    // On a parse failure the test records the failure and returns an empty array, so the size
    // assertion below fails instead of indexing past the end.
    auto parsed = parse_json(testing::read_file(NORL_GOLDEN_DIR "/tools_all_gates.json"));
    EXPECT_TRUE(parsed);
    return parsed.value_or(Json::array());
}

// Removes the four routing options from the properties of every tool's inputSchema.
Json without_routing_options(Json tools) {
    for (Json& tool : tools)
        for (const char* key : {"taskType", "mustBeLocal", "maxCostUsd", "hasCheck"})
            tool["inputSchema"]["properties"].erase(key);
    return tools;
}

// count must not exceed tools.size().
Json first(const Json& tools, std::size_t count) { return Json(tools.begin(), tools.begin() + count); }

TEST(ToolList, EveryCombinationOfGatesMatchesTheGoldenDefinitions) {
    Json golden = golden_tools();
    ASSERT_EQ(golden.size(), 11u);
    for (bool ask_best : {false, true})
        for (bool core : {false, true})
            for (bool ledger : {false, true}) {
                SCOPED_TRACE(::testing::Message() << ask_best << core << ledger);
                // The first 8 tools are always listed, and tools 9 and 10 appear with ask_best.
                // The routing options appear only when decision_core is also set, and tool 11 only
                // with all three gates. For example, {true,false,true} gives the first 10 without
                // routing options, so the ledger gate does nothing without the core gate.
                Json expected = !ask_best                 ? first(golden, 8)
                                : !core                   ? without_routing_options(first(golden, 10))
                                : !ledger                 ? first(golden, 10)
                                                          : golden;
                EXPECT_EQ(list_tools(ToolGates{ask_best, core, ledger}), expected);
            }
    // The base list equals the list with every gate closed.
    EXPECT_EQ(base_tool_list(), first(golden, 8));
}

TEST(ToolList, DefinitionsAreWrittenWithSortedKeysAndIntegerBounds) {
    EXPECT_EQ(dump_compact(base_tool_list()[0]),
              R"({"annotations":{"openWorldHint":false,"readOnlyHint":true},"description":"List eligible installed GGUF chat models.","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"list_local_models"})");
    std::string all = dump_compact(list_tools(ToolGates{true, true, true}));
    // No ".0" anywhere means no bound is written as a float, so maxCostUsd's minimum is 0 and not
    // 0.0.
    EXPECT_EQ(all.find(".0"), std::string::npos);
    EXPECT_NE(all.find(R"("maxCostUsd":{"minimum":0,"type":"number"})"), std::string::npos);
}

// The sentences as the agent reads them, written out in full, so that a
// changed number or word in what they are built from fails here.
TEST(ToolTableTexts, AreTheFixedSentences) {
    // Each pair holds the constant as built and the sentence written out literally.
    const std::pair<std::string_view, std::string_view> sentences[] = {
        {kRunLocalLimitText, "Limit: 30 runs per minute."},
        {kAskLimitsText, "Limit: 6 calls per 10 minutes, 40 per day."},
        {kLocalAnswersLimitText, "Answers from this computer use the local limit (30 per minute)."},
        {kCompareText,
         "Ask 2 to 4 named AIs from list_my_ais the same question and get the answers side by side with provenance "
         "and Norl's take (They agree / They differ on)."},
    };
    for (auto [built, sentence] : sentences) EXPECT_EQ(built, sentence);
}

}  // namespace
}  // namespace norl
