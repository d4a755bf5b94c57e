/*
 * Tests for the routing that picks one AI for a question. local_size_class reads a size class from
 * the first count of billions in a model name, and candidate_name names a ready AI by family.
 * choose_best_ai combines the app link's ready AIs, a view of the local model, the question, its
 * privacy flag and the asking client's name. When the link returns its own pick or an error,
 * choose_best_ai uses that. Otherwise the built-in routing chooses and leaves link_pick empty.
 * Each case builds a fresh HubState and attaches a FakeHubLink only when there are AIs to list.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "fake_hub_link.h"
#include "norl_mcp/hub/choose_best_ai.h"

namespace norl {
namespace {

using testing::cloud_ai;
using testing::FakeHubLink;

// Appended to the message whenever a private question is sent online under a hold.
constexpr const char* kNotice = " This looks private, so Norl asks before it goes online.";

// A std::nullopt name leaves the view with no current model, so "local" is not a candidate.
LocalRuntimeView with_local_model(std::optional<std::string> name) {
    LocalRuntimeView view;
    if (name) view.current = LocalModelInfo{.id = "lib-1", .name = *name, .api_id = "m", .source = "local-import"};
    return view;
}

TEST(ChooseBestAi, SizeClassComesFromTheFirstNumberOfBillions) {
    // Worked sizes: below 7 gives 1 (1.5b, 6.9b), 7 up to just under 30 gives 2 (7B, 29.9B), and
    // 30 or more gives 3. A name with no count ("phi-mini") gives 1. Only a number followed by B
    // counts, so "Qwen2.5" and "13bit" are skipped, and in "8B-then-70B" the first one wins. A
    // non-breaking space before B is accepted, while "x7b_y" gives 1.
    const std::vector<std::pair<std::string, int>> cases = {
        {"Qwen2.5-7B-Instruct", 2}, {"Llama-3.1-70B", 3}, {"phi-mini", 1},   {"tiny 1.5b", 1},
        {"big 70 B", 3},            {"thirty 30b", 3},    {"near 29.9B", 2}, {"six 6.9b", 1},
        {"13bit 40B", 3},           {"x7b_y", 1},         {"7\u00A0B", 2},   {"8B-then-70B", 2},
    };
    for (const auto& [name, size] : cases) EXPECT_EQ(local_size_class(name), size) << name;
}

TEST(ChooseBestAi, CandidatesAreNamedByFamily) {
    // Families "local", "claude" and "chatgpt" map straight to names, and "other" entries are
    // matched by name without regard to case. Otherwise the name is cut to 40 characters, where
    // the accented letter counts as one: 39 n's plus it, with "tail" dropped.
    const std::vector<std::pair<AiEntry, std::string>> cases = {
        {cloud_ai("local", "Local model (Qwen)", "local"), "Local"},
        {cloud_ai("a", "Work account", "claude"), "Claude"},
        {cloud_ai("b", "Team", "chatgpt"), "ChatGPT"},
        {cloud_ai("c", "My GEMINI Pro", "other"), "Gemini"},
        {cloud_ai("d", "grok-work", "other"), "Grok"},
        {cloud_ai("e", std::string(39, 'n') + "\u00E9tail", "other"), std::string(39, 'n') + "\u00E9"},
    };
    for (const auto& [entry, name] : cases) EXPECT_EQ(candidate_name(entry), name) << entry.name;
}

// Inputs first (connected AIs, local model, question, privacy, client), then the expected choice,
// message, route mode, flags and caller AI.
struct ChoiceCase {
    const char* what;
    std::vector<AiEntry> connected;
    std::optional<std::string> local_model;
    std::string question;
    bool is_private;
    std::string client;
    std::optional<std::string> chosen;
    std::string message;
    std::string mode;
    bool choice_private;
    bool hold;
    std::optional<std::string> caller_ai;
};

// Taken together, these cases show that a private question stays on the local model when one
// exists. It goes online with a hold only when no local model can take it or the question needs
// the web. A plan is preferred over a metered key, the less-used of two same-named plans wins, and
// on near-equal use the earlier one stays.
TEST(ChooseBestAi, TheBuiltInRoutingChoosesAmongTheReadyAis) {
    const std::vector<ChoiceCase> cases = {
        {"host mode: only the local model", {}, "Qwen2.5-7B-Instruct", "Tell me a joke", false, "Agent", "local",
         "Norl will answer on your computer for ideas.", "direct", false, false, std::nullopt},
        {"nobody ready", {}, std::nullopt, "Tell me a joke", false, "Agent", std::nullopt,
         "No one can take this right now.", "none", false, false, std::nullopt},
        // Without a local candidate a private question may go online, so
        // nobody is the plain "no one".
        {"private and nobody ready", {}, std::nullopt, "Tell me a joke", true, "Agent", std::nullopt,
         "No one can take this right now.", "none", true, false, std::nullopt},
        {"private: the local model answers and online AIs stay out", {cloud_ai("acct-8", "ChatGPT", "chatgpt")},
         "phi-mini", "Tell me a joke", true, "Agent", "local",
         "Norl will answer on your computer because it looks private. ChatGPT stays out of private questions.",
         "direct", true, false, std::nullopt},
        {"private with only online AIs: asked with the hold", {cloud_ai("acct-8", "ChatGPT", "chatgpt")},
         std::nullopt, "Tell me a joke", true, "Agent", "acct-8",
         std::string("Norl will ask ChatGPT for ideas.") + kNotice, "direct", true, true, std::nullopt},
        {"the asking app's own AI is left out and named",
         {cloud_ai("acct-7", "Claude", "claude"), cloud_ai("acct-8", "ChatGPT", "chatgpt")}, std::nullopt,
         "Fix this python bug", false, "Claude Desktop", "acct-8", "Norl will ask ChatGPT for code.", "direct", false,
         false, "Claude"},
        {"a plan beats a metered key of the same name",
         {cloud_ai("key", "Claude API", "claude", 5.0, true), cloud_ai("plan", "Claude", "claude", 70.0)},
         std::nullopt, "Fix this python bug", false, "Cursor", "plan",
         "Norl will ask Claude because its plan is getting used up.", "direct", false, false, std::nullopt},
        {"of two plans of one name the less used stays",
         {cloud_ai("g1", "My Grok", "other", 60.0), cloud_ai("g2", "grok-work", "other", 20.0)}, std::nullopt,
         "Tell me a joke", false, "Cursor", "g2", "Norl will ask Grok for ideas.", "direct", false, false,
         std::nullopt},
        {"on equal use the earlier stays",
         {cloud_ai("g1", "My Grok", "other", 20.9), cloud_ai("g2", "grok-work", "other", 20.1)}, std::nullopt,
         "Tell me a joke", false, "Cursor", "g1", "Norl will ask Grok for ideas.", "direct", false, false,
         std::nullopt},
        {"a private question that needs the web goes online on the second routing",
         {cloud_ai("acct-8", "ChatGPT", "chatgpt")}, "Qwen2.5-7B-Instruct", "What is the weather near me right now?",
         true, "Cursor", "acct-8",
         std::string("Norl will ask ChatGPT for facts. Your computer can't look things up online.") + kNotice,
         "direct", true, true, std::nullopt},
        {"a close call", {cloud_ai("acct-7", "Claude", "claude"), cloud_ai("acct-8", "ChatGPT", "chatgpt")},
         std::nullopt, "Optimize this python function step by step", false, "Cursor", "acct-7",
         "Norl will ask Claude. It was a close call with ChatGPT; call ask_compare to see both.", "compare", false,
         false, std::nullopt},
    };
    for (const ChoiceCase& c : cases) {
        HubState hub;
        // No link is attached when nothing is connected, so the "nobody ready" cases run without a
        // link.
        if (!c.connected.empty()) {
            auto link = std::make_shared<FakeHubLink>();
            link->ais = c.connected;
            hub.app_link.set(link);
        }
        RouteChoice choice =
            choose_best_ai(hub, with_local_model(c.local_model), c.question, c.is_private, c.client, Options{});
        EXPECT_EQ(choice.chosen ? std::optional(choice.chosen->id) : std::nullopt, c.chosen) << c.what;
        EXPECT_EQ(choice.message, c.message) << c.what;
        EXPECT_EQ(enum_name(choice.route.mode), c.mode) << c.what;
        EXPECT_EQ(choice.is_private, c.choice_private) << c.what;
        EXPECT_EQ(choice.private_hold, c.hold) << c.what;
        EXPECT_EQ(choice.caller_ai, c.caller_ai) << c.what;
        // Without a pick from the link, the built-in routing never fills link_pick.
        EXPECT_FALSE(choice.link_pick.has_value()) << c.what;
    }
}

TEST(ChooseBestAi, TheCloseCallKeepsTheRoutingsOwnLine) {
    HubState hub;
    auto link = std::make_shared<FakeHubLink>();
    link->ais = {{cloud_ai("acct-7", "Claude", "claude"), cloud_ai("acct-8", "ChatGPT", "chatgpt")}};
    hub.app_link.set(link);
    RouteChoice choice =
        choose_best_ai(hub, with_local_model(std::nullopt), "Optimize this python function step by step", false,
                       "Cursor", Options{});
    // In a close call, the route's own line names both AIs, apart from the user-facing message.
    EXPECT_EQ(choice.route.line, "Close call between Claude and ChatGPT. Norl can ask both and you pick.");
}

TEST(ChooseBestAi, TheApplicationPicksFirst) {
    HubState hub;
    auto link = std::make_shared<FakeHubLink>();
    link->ais = {{cloud_ai("acct-7", "Claude", "claude")}};
    hub.app_link.set(link);
    const LocalRuntimeView view = with_local_model("Qwen2.5-7B-Instruct");

    // An error from the link becomes both the message and the line, with mode none. The input
    // privacy flag is kept, but no hold is set.
    link->pick = std::unexpected(Error{"The app is busy."});
    RouteChoice refused = choose_best_ai(hub, view, "Tell me a joke", true, "Claude Desktop", Options{});
    EXPECT_FALSE(refused.chosen);
    EXPECT_EQ(refused.message, "The app is busy.");
    EXPECT_EQ(refused.route.line, "The app is busy.");
    EXPECT_EQ(refused.route.mode, RouteMode::none);
    EXPECT_TRUE(refused.is_private);
    EXPECT_FALSE(refused.private_hold);
    // The caller's AI is still named from the client "Claude Desktop" even when the link refuses.
    EXPECT_EQ(refused.caller_ai, "Claude");

    LinkPick details{.target_model = "model-x", .model_text = "Model X", .label = "code", .ranked = {{"Model X", 0.9}},
                     .skipped = {}};
    // acct-9 is not among the ready AIs, so its name comes from details.model_text. The line is
    // trimmed before kNotice is added, and the hold is taken from the pick even though the
    // question was passed as not private.
    link->pick = AppPick{.ai_id = "acct-9", .display_name = std::nullopt, .line = "Model X writes code well. \n",
                         .is_private = true, .private_hold = true, .details = details};
    RouteChoice picked = choose_best_ai(hub, view, "Tell me a joke", false, "Cursor", Options{});
    ASSERT_TRUE(picked.chosen);
    EXPECT_EQ(picked.chosen->id, "acct-9");
    EXPECT_EQ(picked.chosen->name, "Model X");
    EXPECT_EQ(picked.chosen->via, "A model you connected in Norl");
    EXPECT_EQ(picked.chosen->runs, "cloud account");
    EXPECT_EQ(picked.message, std::string("Model X writes code well.") + kNotice);
    EXPECT_EQ(picked.route.mode, RouteMode::direct);
    EXPECT_TRUE(picked.private_hold);
    ASSERT_TRUE(picked.link_pick);
    EXPECT_EQ(picked.link_pick->target_model, "model-x");

    // A pick of a ready AI takes its entry; "local" is this computer's model.
    link->pick = AppPick{.ai_id = "acct-7", .display_name = "Other name", .line = "Ask Claude.", .details = details};
    EXPECT_EQ(choose_best_ai(hub, view, "Hi", false, "Cursor", Options{}).chosen->name, "Claude");
    link->pick = AppPick{.ai_id = "local", .display_name = std::nullopt, .line = "Stay here.", .details = details};
    EXPECT_EQ(choose_best_ai(hub, view, "Hi", false, "Cursor", Options{}).chosen->name,
              "Local model (Qwen2.5-7B-Instruct)");
    // With no local model, a pick of "local" leaves nothing chosen.
    EXPECT_FALSE(choose_best_ai(hub, with_local_model(std::nullopt), "Hi", false, "Cursor", Options{}).chosen);
}

}  // namespace
}  // namespace norl
