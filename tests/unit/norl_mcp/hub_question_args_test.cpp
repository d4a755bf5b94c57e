/*
 * Checks how a tool call's question, private flag and AI ids are read, and the exact refusal each
 * bad input gets. read turns a result into plain strings so every case compares text. The question
 * is checked for size before hidden characters and before the private flag.
 */
#include <gtest/gtest.h>

#include "norl_mcp/hub/question_args.h"

namespace norl {
namespace {

constexpr const char* kBadQuestion = "Write a question of at most 8000 bytes.";
constexpr const char* kHidden =
    "The question contains hidden characters that the user could not see. Remove them and ask again.";
constexpr const char* kBadPrivate = "private must be true or false.";
constexpr const char* kBadAis = "ais must list 1 to 4 ids from list_my_ais.";

// The refusal, or "" with the trimmed question and the flag.
struct Read {
    std::string refusal;
    std::string question;
    bool is_private = false;
};
// A failed read leaves question empty and the flag false, so a refused case only needs its
// refusal.
Read read(const Json& arguments) {
    auto args = read_question_args(arguments);
    if (!args) return {args.error().message, "", false};
    return {"", args->question, args->is_private};
}

// Unicode white space is trimmed from both ends before the 8000-byte limit applies, so 8000 bytes
// pass even inside several-byte spaces. 4000 + 2 + 3999 = 8001 bytes fail, though that is only
// 8000 characters. Blank, empty, non-string, null and missing questions all share one refusal.
TEST(QuestionArgs, QuestionSizeCountsBytesAfterUnicodeTrimming) {
    const std::string full(8000, 'a');
    // U+3000 ideographic space and U+00A0 no-break space are white space; each
    // takes several bytes, none of which counts once trimmed.
    const std::string wide_space = "\xE3\x80\x80";
    const std::string no_break = "\xC2\xA0";
    struct Case {
        Json arguments;
        const char* refusal;
        std::string question;
    };
    const std::vector<Case> cases = {
        {{{"question", full}}, "", full},
        {{{"question", " \t" + wide_space + full + no_break + "\n"}}, "", full},
        {{{"question", full + "a"}}, kBadQuestion, ""},
        {{{"question", std::string(4000, 'a') + "\xC3\xA9" + std::string(3999, 'a')}}, kBadQuestion, ""},
        {{{"question", " \n" + wide_space}}, kBadQuestion, ""},
        {{{"question", ""}}, kBadQuestion, ""},
        {{{"question", 5}}, kBadQuestion, ""},
        {{{"question", nullptr}}, kBadQuestion, ""},
        {Json::object(), kBadQuestion, ""},
        {{{"question", "  who?  "}}, "", "who?"},
    };
    for (const Case& c : cases) {
        Read got = read(c.arguments);
        EXPECT_EQ(got.refusal, c.refusal) << dump_compact(c.arguments).substr(0, 60);
        EXPECT_EQ(got.question, c.question);
    }
}

// Only the two ranges the cases mark are refused. The code points just past them and other
// invisible characters such as U+200B pass.
TEST(QuestionArgs, TagCharactersAreRefusedOtherInvisiblesPass) {
    struct Case {
        std::string question;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"hi \xF3\xA0\x81\x81", kHidden},       // U+E0041, a tag letter
        {"\xF3\xA0\x80\x80 hi", kHidden},       // U+E0000
        {"hi\xF3\xA0\x81\xBF!", kHidden},       // U+E007F
        {"hi\xF3\xA0\x84\x80!", kHidden},       // U+E0100, a variation selector
        {"hi\xF3\xA0\x87\xAF!", kHidden},       // U+E01EF
        {"hi\xF3\xA0\x87\xB0!", ""},            // U+E01F0
        {"hi\xF3\xA0\x82\x80!", ""},            // U+E0080
        {"zero\xE2\x80\x8Bwidth", ""},          // U+200B
        // A question that is too long is refused for its size first.
        {std::string(8001, 'a') + "\xF3\xA0\x81\x81", kBadQuestion},
    };
    for (const Case& c : cases) EXPECT_EQ(read({{"question", c.question}}).refusal, c.refusal) << c.question.substr(0, 20);
}

// Without the key the flag is false. When present, only a JSON boolean is accepted, so "true", 1
// and 0 are refused too.
TEST(QuestionArgs, PrivateIsStrictlyBoolean) {
    EXPECT_FALSE(read({{"question", "q"}}).is_private);
    EXPECT_TRUE(read({{"question", "q"}, {"private", true}}).is_private);
    EXPECT_FALSE(read({{"question", "q"}, {"private", false}}).is_private);
    for (const Json& value : {Json("true"), Json(nullptr), Json(1), Json(0), Json::array(), Json::object()})
        EXPECT_EQ(read({{"question", "q"}, {"private", value}}).refusal, kBadPrivate) << dump_compact(value);
    // The question is checked before the flag.
    EXPECT_EQ(read({{"question", " "}, {"private", "yes"}}).refusal, kBadQuestion);
}

// Ids must come as an array of 1 to 4 strings, each 1 to 200 bytes. Valid ids come back verbatim:
// in order, untrimmed and with duplicates kept.
TEST(QuestionArgs, AiIdsAreOneToFourStringsOfOneTo200Bytes) {
    const std::string longest(200, 'a');
    const std::vector<Json> refused = {
        Json::array(),
        Json::array({"a", "b", "c", "d", "e"}),
        Json::array({"a", std::string(201, 'a')}),
        Json::array({""}),
        Json::array({"a", 5}),
        Json::array({nullptr}),
        Json("a"),
        Json(nullptr),
        Json::object(),
    };
    for (const Json& value : refused) {
        auto ids = collect_ai_ids(value);
        ASSERT_FALSE(ids) << dump_compact(value).substr(0, 60);
        EXPECT_EQ(ids.error().message, kBadAis);
    }
    auto ids = collect_ai_ids(Json::array({" b ", longest, "local", "b"}));
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{" b ", longest, "local", "b"}));
}

}  // namespace
}  // namespace norl
