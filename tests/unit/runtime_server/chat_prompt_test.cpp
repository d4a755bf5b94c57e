/*
 * Tests the prompt helpers. They cover removing think blocks from model output, detecting the
 * /no_think system message, adding a start token only when missing, the error texts for nul bytes
 * and bad UTF-8, and turning sampling settings into a sampler plan.
 */
#include <gtest/gtest.h>

#include "runtime_server/chat_prompt.h"
#include "runtime_server/llama_backend.h"

namespace norl {
namespace {

TEST(ChatPrompt, ThinkFreeContentKeepsOnlyTheAnswer) {
    struct Case {
        std::string content;
        std::string kept;
    };
    // Everything up to the last closing tag goes, then only the line feeds right after it. An
    // unclosed opening tag drops the text from there to the end, so the final case keeps nothing.
    const Case cases[] = {
        {"<think>\nweighing it\n</think>\n\nThe answer.", "The answer."},
        {"The answer. <think>an unfinished thought", "The answer. "},
        {"a</think>b</think>\n\n\nc", "c"},
        {"</think> \nc", " \nc"},  // only newlines right after it go
        {"plain", "plain"},
        {"</think>\n\n<think>again", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(think_free_content(c.content), c.kept) << c.content;
}

TEST(ChatPrompt, NoThinkNeedsASystemMessageOfExactlyThatText) {
    // The system message is trimmed and must then equal the marker exactly; the marker in a user
    // message, extra words, or a role of "System" does not count.
    EXPECT_TRUE(asks_no_think({{"user", "hi"}, {"system", "  /no_think \n"}}));
    EXPECT_FALSE(asks_no_think({{"user", "/no_think"}}));
    EXPECT_FALSE(asks_no_think({{"system", "/no_think please"}}));
    EXPECT_FALSE(asks_no_think({{"System", "/no_think"}}));
}

TEST(ChatPrompt, LeadingStartTokenOnceOnly) {
    std::vector<TokenId> empty;
    // The token is prepended only when the list is empty or starts with another token, so it is
    // never doubled.
    ensure_leading_token(empty, 2);
    EXPECT_EQ(empty, std::vector<TokenId>{2});
    std::vector<TokenId> already{2, 7};
    ensure_leading_token(already, 2);
    EXPECT_EQ(already, (std::vector<TokenId>{2, 7}));
    std::vector<TokenId> other{7};
    ensure_leading_token(other, 2);
    EXPECT_EQ(other, (std::vector<TokenId>{2, 7}));
    ensure_leading_token(other, -1);  // the vocabulary has none
    EXPECT_EQ(other, (std::vector<TokenId>{2, 7}));
}

TEST(ChatPrompt, ErrorTexts) {
    // The reported position is zero-based: "ab\0c" gives 2.
    EXPECT_EQ(nul_byte_error(std::string("ab\0c", 4)), "nul byte found in provided data at position: 2");
    EXPECT_EQ(nul_byte_error("abc"), std::nullopt);
    EXPECT_EQ(utf8_error_description("ok"), "");
    // Both UTF-8 errors are reported from the index where the bad sequence starts, with a
    // different wording for a bad byte than for a sequence cut off at the end.
    EXPECT_EQ(utf8_error_description("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(utf8_error_description("ab\xE2\x82"), "incomplete utf-8 byte sequence from index 2");
}

TEST(SamplerPlan, GreedyAtZeroElseTheChainWithClampedValues) {
    // A temperature of zero or below gives the default plan, which is greedy; the other fields are
    // then ignored.
    EXPECT_EQ(plan_sampler({0.0f, 0.9f, 40, 7}), SamplerPlan{});
    EXPECT_EQ(plan_sampler({-1.0f, 0.9f, 40, 7}), SamplerPlan{});
    EXPECT_EQ(plan_sampler({0.7f, 0.9f, 40, 7}), (SamplerPlan{false, 40, 0.9f, 0.7f, 7}));
    // Plan fields run greedy, top_k, top_p, temperature, seed. Top_k is raised to at least 1, and
    // top_p is kept within 0.01..1.0.
    EXPECT_EQ(plan_sampler({0.7f, 0.0f, 0, 7}), (SamplerPlan{false, 1, 0.01f, 0.7f, 7}));
    EXPECT_EQ(plan_sampler({0.7f, 5.0f, -3, 7}), (SamplerPlan{false, 1, 1.0f, 0.7f, 7}));
    // Seed 0 means none: the clock gives one.
    SamplerPlan clocked = plan_sampler({0.7f, 0.9f, 40, 0});
    EXPECT_FALSE(clocked.greedy);
    SamplerPlan again = plan_sampler({0.7f, 0.9f, 40, 0});
    // Two clock seeds are only required not to both be zero, since a single draw may be zero.
    EXPECT_TRUE(clocked.seed != 0 || again.seed != 0);
}

}  // namespace
}  // namespace norl
