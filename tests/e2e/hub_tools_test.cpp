// The hub tools through the real program in host mode, where the desktop
// application's link is absent: list_my_ais lists the local model alone,
// and a question for the user's AIs is refused once its arguments pass.
#include <gtest/gtest.h>

#include "core/json.h"
#include "mcp_tool_session.h"

namespace norl {
namespace {

constexpr const char* kOpenNorlApp =
    "Open the Norl app, then try again. Your connected AIs answer only while Norl is open, so you can see and allow "
    "each request.";
constexpr const char* kClosedNote =
    "The Norl app is closed, so only local models are listed. Open Norl to ask connected AIs.";

using HubTools = testing::McpToolSession;

TEST_F(HubTools, WithNothingInstalledNoAiIsListed) {
    start();
    EXPECT_EQ(answer("list_my_ais", Json::object()),
              (Json{{"ais", Json::array()}, {"connected_ais_available", false}, {"note", kClosedNote}}));
    // Nothing is ready, yet without the link the refusal is the same.
    EXPECT_EQ(refusal("ask_my_ais", {{"question", "What is 2+2?"}}), kOpenNorlApp);
}

TEST_F(HubTools, TheLocalModelIsNamedAfterTheCurrentModel) {
    install({"m1", "m2"});
    start();
    Json local = {{"id", "local"}, {"name", "Local model (Model m1)"}, {"runs", "this computer"},
                  {"via", "Runs on this computer"}};
    EXPECT_EQ(answer("list_my_ais", Json::object()),
              (Json{{"ais", {local}}, {"connected_ais_available", false}, {"note", kClosedNote}}));

    // A run of the other model makes it the current one.
    answer("run_local_model", {{"model", "m2"}, {"prompt", "Hi"}, {"max_tokens", 1}});
    local["name"] = "Local model (Model m2)";
    EXPECT_EQ(answer("list_my_ais", Json::object())["ais"], Json::array({local}));
}

TEST_F(HubTools, QuestionArgumentsAreCheckedInOrderBeforeTheMissingLink) {
    install({"m1"});
    start();
    const char* bad_question = "Write a question of at most 8000 bytes.";
    const char* hidden = "The question contains hidden characters that the user could not see. Remove them and ask again.";
    const char* bad_ais = "ais must list 1 to 4 ids from list_my_ais.";
    const char* bad_self = "include_self must be true or false.";
    const std::string full(8000, 'q');
    const std::string tag = "\xF3\xA0\x81\x81";  // U+E0041
    struct Case {
        const char* tool;
        Json arguments;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"ask_my_ais", Json::object(), bad_question},
        {"ask_my_ais", {{"question", 42}}, bad_question},
        {"ask_my_ais", {{"question", " \u3000\n"}}, bad_question},
        {"ask_my_ais", {{"question", full + "q"}}, bad_question},
        {"ask_my_ais", {{"question", full + tag}, {"include_self", "yes"}}, bad_question},
        {"ask_my_ais", {{"question", "hi " + tag}, {"include_self", "yes"}}, hidden},
        {"ask_my_ais", {{"question", "hi"}, {"include_self", "yes"}, {"ais", Json::array()}}, bad_self},
        {"ask_my_ais", {{"question", "hi"}, {"include_self", nullptr}}, bad_self},
        {"ask_my_ais", {{"question", "hi"}, {"ais", Json::array()}}, bad_ais},
        {"ask_my_ais", {{"question", "hi"}, {"ais", {"a", "b", "c", "d", "e"}}}, bad_ais},
        {"ask_my_ais", {{"question", "hi"}, {"ais", {std::string(201, 'a')}}}, bad_ais},
        {"ask_my_ais", {{"question", "hi"}, {"ais", "local"}}, bad_ais},
        {"ask_my_ais", {{"question", "hi"}, {"private", true}}, "Unknown tool argument."},
        {"ask_compare", {{"question", "hi"}, {"include_self", true}}, "Unknown tool argument."},
        {"ask_compare", {{"question", ""}, {"ais", Json::array()}}, bad_question},
        {"ask_compare", {{"question", "hi"}, {"ais", {""}}}, bad_ais},
        {"ask_compare", {{"question", "hi"}, {"ais", {"a", 2}}}, bad_ais},
        // Well-formed calls meet the missing link, whatever they name.
        {"ask_my_ais", {{"question", " \t" + full + "\u3000"}}, kOpenNorlApp},
        {"ask_my_ais", {{"question", "zero\u200Bwidth"}, {"include_self", true}, {"ais", {"local"}}}, kOpenNorlApp},
        {"ask_my_ais", {{"question", "hi"}, {"ais", {"nobody", std::string(200, 'a'), "x", "y"}}}, kOpenNorlApp},
        {"ask_compare", {{"question", "hi"}}, kOpenNorlApp},
        {"ask_compare", {{"question", "hi"}, {"ais", {"local", "local"}}}, kOpenNorlApp},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.tool, c.arguments), c.refusal) << c.tool << " " << dump_compact(c.arguments).substr(0, 80);
}

}  // namespace
}  // namespace norl
