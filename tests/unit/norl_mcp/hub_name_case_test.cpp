// Names are compared in Unicode lower case wherever the hub lower-cases
// them: the asking app's family, the Gemini and Grok candidate names, the
// judge line that must name no AI and the ranking's tie-break on names.
#include <gtest/gtest.h>

#include <algorithm>

#include "norl_mcp/hub/ai_selection.h"
#include "norl_mcp/hub/choose_best_ai.h"
#include "norl_mcp/hub/local_judge.h"
#include "norl_mcp/route/route_question.h"

namespace norl {
namespace {

struct NameCase {
    std::string name;
    std::optional<std::string> family;  // of a client with this name
    std::string candidate;              // of a connected AI with this name
    bool judge_names_an_ai;             // a judge line holding the name
    std::size_t rank;                   // among all these names on equal scores
};

// U+0130 lower-cases to "i" and a combining dot, so it completes a word at
// its end and breaks one in its middle; U+212A (Kelvin) is a "k".
const NameCase kNames[] = {
    {"OPENAİ Agent", "chatgpt", "OPENAİ Agent", true, 4},
    {"ΟΔΟΣ", std::nullopt, "ΟΔΟΣ", false, 7},  // "οδος": the final sigma sorts first
    {"GEMİNİ Pro", std::nullopt, "GEMİNİ Pro", false, 2},
    {"Émile", std::nullopt, "Émile", false, 6},
    {"GEMINİ", std::nullopt, "Gemini", true, 1},
    {"Ｃｌａｕｄｅ", std::nullopt, "Ｃｌａｕｄｅ", false, 9},  // full-width letters stay full width
    {"GRO\u212A Work", std::nullopt, "Grok", true, 3},
    {"οδοσ", std::nullopt, "οδοσ", false, 8},
    {"éclair", std::nullopt, "éclair", false, 5},
    {"CLAUDE ÉDITION", "claude", "CLAUDE ÉDITION", true, 0},
};

AiEntry connected(const std::string& name) {
    return {.used_percent = std::nullopt, .id = "acct", .name = name, .via = "app", .provider = "other",
            .runs = "cloud account", .metered = false};
}

TEST(NameCase, TheHubLowerCasesNamesAsUnicodeText) {
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(provider_of_client_name(c.name), c.family);
        EXPECT_EQ(candidate_name(connected(c.name)), c.candidate);
        JudgeReading reading = read_judge_reply("They agree: " + c.name + " is right.\nBest: 1", 2);
        EXPECT_EQ(reading.verdict == JudgeVerdict::not_judged, c.judge_names_an_ai);
    }
}

TEST(NameCase, EqualScoresAreOrderedByUnicodeLowerCaseNames) {
    std::vector<RankedCandidate> ranked;
    for (const NameCase& c : kNames) ranked.push_back({.name = c.name, .score = 0.5});
    std::stable_sort(ranked.begin(), ranked.end(), compare_route_candidates);
    std::vector<std::string> expected(std::size(kNames));
    for (const NameCase& c : kNames) expected.at(c.rank) = c.name;
    std::vector<std::string> names;
    for (const RankedCandidate& candidate : ranked) names.push_back(candidate.name);
    EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace norl
