/*
 * Tests how the hub chooses which AIs to ask. provider_of_client_name maps the asking app's name
 * to a provider family. select_ais uses that family to leave out the app's own AIs by default,
 * keeps at most four, resolves AIs that are named, and refuses with a message when nothing
 * suitable remains. any_non_local_ai reports whether a list reaches beyond this computer. kReady
 * holds five ready AIs, two of them in the claude family.
 */
#include <gtest/gtest.h>

#include "norl_mcp/hub/ai_selection.h"
#include "shown.h"

namespace norl {
namespace {

using testing::shown;

// Only id, name and provider vary between entries; the other fields are fixed so they play no part
// in selection.
AiEntry ai(std::string id, std::string name, std::string provider) {
    return {.used_percent = std::nullopt, .id = std::move(id), .name = std::move(name), .via = "app",
            .provider = std::move(provider), .runs = "cloud account", .metered = false};
}

// The default selection keeps this order, so with include_self the four cloud entries come first
// and local is the one the cap drops.
const std::vector<AiEntry> kReady = {ai("acct-7", "Claude", "claude"), ai("acct-8", "Work GPT", "chatgpt"),
                                     ai("acct-9", "Mistral", "other"), ai("acct-10", "Second Claude", "claude"),
                                     ai("local", "Local model (M)", "local")};

std::vector<std::string> ids_of(const AiSelection& selection) {
    std::vector<std::string> ids;
    for (const AiEntry& entry : selection.selected) ids.push_back(entry.id);
    return ids;
}

TEST(ProviderOfClientName, RecognisesTheAskingAppsFamily) {
    EXPECT_EQ(provider_of_client_name("Claude Desktop"), "claude");
    EXPECT_EQ(provider_of_client_name("Codex CLI"), "chatgpt");
    EXPECT_EQ(provider_of_client_name("My ChatGPT app"), "chatgpt");
    EXPECT_EQ(provider_of_client_name("OpenAI Agents"), "chatgpt");
    // When a name mentions both families, claude is expected to win.
    EXPECT_EQ(provider_of_client_name("codex wrapper for claude"), "claude");
    EXPECT_EQ(provider_of_client_name("Cursor"), std::nullopt);
}

TEST(SelectAis, ByDefaultEveryReadyAiButTheAppsOwnFamilyAtMostFour) {
    // Arguments in order: the ready list, no named AIs, include_self off, the asking app's name,
    // and compare off.
    auto selection = select_ais(kReady, std::nullopt, false, "Claude Desktop", false);
    ASSERT_TRUE(selection);
    // Claude Desktop maps to claude, so acct-7 and acct-10 are left out and listed in skipped with
    // a reason; the three that remain are under the cap.
    EXPECT_EQ(ids_of(*selection), (std::vector<std::string>{"acct-8", "acct-9", "local"}));
    EXPECT_EQ(selection->skipped,
              (Json{{{"id", "acct-7"}, {"ai", "Claude"}, {"status", "skipped"},
                     {"reason", "This is the app that asked. Pass include_self to ask it too."}},
                    {{"id", "acct-10"}, {"ai", "Second Claude"}, {"status", "skipped"},
                     {"reason", "This is the app that asked. Pass include_self to ask it too."}}}));

    // With include_self, all five are eligible; the first four in list order are kept and local,
    // the fifth, is reported as skipped by the cap of 4.
    selection = select_ais(kReady, std::nullopt, true, "Claude Desktop", false);
    ASSERT_TRUE(selection);
    EXPECT_EQ(ids_of(*selection), (std::vector<std::string>{"acct-7", "acct-8", "acct-9", "acct-10"}));
    EXPECT_EQ(selection->skipped, (Json{{{"id", "local"}, {"ai", "Local model (M)"}, {"status", "skipped"},
                                         {"reason", "Norl asks at most 4 AIs per question."}}}));

    std::vector<AiEntry> only_claude = {kReady[0]};
    EXPECT_EQ(shown(select_ais(only_claude, std::nullopt, false, "Claude Desktop", false)),
              "The only ready AI is the app that asked. Pass include_self to ask it anyway, or connect another AI in "
              "Norl.");
    EXPECT_EQ(shown(select_ais({}, std::nullopt, false, "Cursor", false)),
              "No AI is ready to answer. The user can connect one in Norl under Accounts, or download a local model.");
}

TEST(SelectAis, NamedAisAreFoundByIdNameOrFamilyAndAskedOnce) {
    struct Case {
        std::vector<std::string> ais;
        bool compare;
        std::vector<std::string> selected;
        std::string refusal;
    };
    const std::string compare_two = "ask_compare needs at least 2 different AIs from list_my_ais.";
    // Names are matched against id, display name or family without regard to case, and a family
    // picks its first entry (claude gives acct-7). Named AIs are not skipped as the app's own
    // family. Naming one AI twice asks it once, which leaves too few for compare. "other" is not
    // accepted as a family name, and an unknown 70-character name is cut to 60 characters in the
    // refusal.
    const std::vector<Case> cases = {
        {{"claude"}, false, {"acct-7"}, ""},
        {{"CLAUDE"}, false, {"acct-7"}, ""},
        {{"second claude", "ChatGPT"}, true, {"acct-10", "acct-8"}, ""},
        {{"local", "acct-9"}, true, {"local", "acct-9"}, ""},
        {{"other"}, false, {}, "other is not ready in Norl. Call list_my_ais to see who is."},
        {{"acct-7", "Claude"}, true, {}, compare_two},
        {{"acct-7", "Claude"}, false, {"acct-7"}, ""},
        {{"local"}, true, {}, compare_two},
        {{"acct-7", std::string(70, 'z')}, false, {}, std::string(60, 'z') + " is not ready in Norl. Call list_my_ais to see who is."},
    };
    for (const Case& c : cases) {
        auto selection = select_ais(kReady, c.ais, false, "Claude Desktop", c.compare);
        // An empty refusal marks a case expected to succeed; a named selection is expected to
        // report nothing as skipped.
        if (c.refusal.empty()) {
            ASSERT_TRUE(selection) << c.ais[0];
            EXPECT_EQ(ids_of(*selection), c.selected) << c.ais[0];
            EXPECT_TRUE(selection->skipped.empty());
        } else {
            ASSERT_FALSE(selection) << c.ais[0];
            EXPECT_EQ(selection.error().message, c.refusal);
        }
    }
    // Compare without named AIs is refused even though four AIs would be selected by default.
    EXPECT_EQ(shown(select_ais(kReady, std::nullopt, false, "Cursor", true)), compare_two);
}

TEST(AnyNonLocalAi, OnlyTheLocalModelIsLocal) {
    // Only provider local counts as local, so a list holding just the local entry, or an empty
    // list, has no non-local AI.
    EXPECT_FALSE(any_non_local_ai({kReady[4]}));
    EXPECT_FALSE(any_non_local_ai({}));
    EXPECT_TRUE(any_non_local_ai({kReady[4], kReady[2]}));
}

}  // namespace
}  // namespace norl
