/*
 * Checks the spelling table of the ledger enumerations. Each TaskType value must map to one exact
 * word and back, and lookups must refuse near spellings. read_json_value must accept an
 * enumeration either as a bare string or as a one-key object whose value is null, and on refusal
 * it must fill a trail listing the allowed words.
 */
#include "model_gateway/automode/ledger_enums.h"

#include <gtest/gtest.h>

namespace norl {
namespace {

TEST(LedgerEnums, TaskTypeSpellingsAreNumberedInOrder) {
    const std::string_view expected[] = {"quick-chat",  "reasoning", "writing",   "summary", "extraction", "code-write",
                                         "code-change", "tests",     "build-app", "review",  "research",   "act"};
    // The index is cast straight to TaskType, so the table order must match the enumerators'
    // numbering: index 6 must give "code-change" and read back as the same value.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        auto type = static_cast<TaskType>(i);
        EXPECT_EQ(enum_name(type), expected[i]);
        EXPECT_EQ(enum_from_name<TaskType>(expected[i]), type);
    }
    // Pins the last enumerator at 11, so the twelve spellings above reach every value up to act.
    EXPECT_EQ(TaskType::act, static_cast<TaskType>(11));
}

// Lookups compare the exact bytes, with no case folding, no trimming and no aliases.
TEST(LedgerEnums, SpellingsAreExact) {
    EXPECT_EQ(enum_from_name<TaskType>("coding"), std::nullopt);
    EXPECT_EQ(enum_from_name<TaskType>("Reasoning"), std::nullopt);
    EXPECT_EQ(enum_from_name<TaskType>("act "), std::nullopt);
    EXPECT_EQ(enum_from_name<Size>("L"), std::nullopt);
    EXPECT_EQ(enum_from_name<Caller>("mcp-local"), Caller::mcp_local);
    EXPECT_EQ(enum_from_name<Caller>("team-space"), Caller::team_space);
    EXPECT_EQ(enum_from_name<TypeSource>("step"), TypeSource::step);
    EXPECT_EQ(enum_from_name<Tier>("tryout"), Tier::tryout);
}

TEST(LedgerEnums, JsonFormsOfAnEnumeration) {
    struct Case {
        const char* json;
        std::optional<Size> expected;
    };
    // Only a string or an object with exactly one key whose value is null is accepted. A non-null
    // value, a second key, an unknown key, an array, a number, null and a boolean are all refused.
    const Case cases[] = {
        {R"("l")", Size::l},
        {R"({"m":null})", Size::m},
        {R"("L")", std::nullopt},
        {R"({"m":0})", std::nullopt},
        {R"({"m":null,"s":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"x":null})", std::nullopt},
        {R"(["s"])", std::nullopt},
        {R"(0)", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(true)", std::nullopt},
    };
    for (const Case& c : cases) {
        Size size{};
        std::string trail;
        bool ok = read_json_value(Json::parse(c.json), size, trail);
        EXPECT_EQ(ok ? std::optional(size) : std::nullopt, c.expected) << c.json;
        if (!ok) {
            // Every refusal leaves the same trail: the allowed spellings in order, starting with a
            // colon so a caller can put the key name in front.
            EXPECT_EQ(trail, R"(: expected one of "s" "m" "l")") << c.json;
        }
    }
    // The writer always uses the plain string form, never the object form.
    EXPECT_EQ(to_json_value(TaskType::code_change).dump(), R"("code-change")");
}

}  // namespace
}  // namespace norl
