/*
 * Checks how the hub gathers the AIs it can ask now: the desktop link's connected AIs in the
 * link's own order, then one entry for the current local model. It also checks how list_my_ais
 * renders that list. FixedLink is a HubBridge that returns a fixed list and fails every ask,
 * view_with_current builds a runtime view around one current model, and cloud makes linked
 * entries.
 */
#include <gtest/gtest.h>

#include "norl_mcp/hub/hub_bridge.h"
#include "norl_mcp/hub/list_my_ais.h"
#include "norl_mcp/hub/ready_ais.h"

namespace norl {
namespace {

// A desktop link that offers a fixed list and is never asked.
class FixedLink : public HubBridge {
public:
    FixedLink() = default;  // offers no list
    explicit FixedLink(std::vector<AiEntry> ais) : ais_(std::move(ais)) {}
    std::optional<std::vector<AiEntry>> connected_ais() override { return ais_; }
    // Both ask methods fail with "not asked", and pick_best and observed_model report nothing, so
    // these tests only read the list.
    boost::asio::awaitable<Result<AiAnswer>> ask(std::string, std::string) override {
        co_return std::unexpected(Error{"not asked"});
    }
    Result<std::optional<AppPick>> pick_best(std::string, bool, std::optional<std::string>, Options) override {
        return std::nullopt;
    }
    std::optional<ArmIdentity> observed_model(std::string, std::string) override { return std::nullopt; }
    boost::asio::awaitable<Result<AiAnswer>> ask_best(std::string, std::optional<std::string>, std::string) override {
        co_return std::unexpected(Error{"not asked"});
    }

private:
    std::optional<std::vector<AiEntry>> ais_;
};

// The current model is also put in models, and an empty current gives an empty view.
LocalRuntimeView view_with_current(std::optional<LocalModelInfo> current) {
    LocalRuntimeView view;
    if (current) view.models.push_back(*current);
    view.current = std::move(current);
    return view;
}

const LocalModelInfo kQwen{.id = "qwen-7b", .name = "Qwen2.5 7B Instruct", .api_id = "qwen", .source = "local-import"};

AiEntry cloud(std::string id, std::string name) {
    return {.used_percent = 12.5, .id = std::move(id), .name = std::move(name), .via = "Claude app",
            .provider = "claude", .runs = "cloud account", .metered = false};
}

// The entry's name is built from the current model's name, and it carries no usage percent. The
// entry's id is the fixed "local", while the pair's second member is the model's own id.
TEST(ReadyAis, LocalModelIsNamedAfterTheCurrentModel) {
    auto local = local_model_ai_entry(view_with_current(kQwen));
    ASSERT_TRUE(local);
    const AiEntry& entry = local->first;
    EXPECT_FALSE(entry.used_percent);
    EXPECT_EQ(entry.id, "local");
    EXPECT_EQ(entry.name, "Local model (Qwen2.5 7B Instruct)");
    EXPECT_EQ(entry.via, "Runs on this computer");
    EXPECT_EQ(entry.provider, "local");
    EXPECT_EQ(entry.runs, "this computer");
    EXPECT_FALSE(entry.metered);
    EXPECT_EQ(local->second, "qwen-7b");
    EXPECT_FALSE(local_model_ai_entry(view_with_current(std::nullopt)));
}

// With no link and no current model, the list is empty.
TEST(ReadyAis, LinkedAisComeFirstThenTheLocalModel) {
    HubState hub;
    EXPECT_TRUE(ready_ais(hub, view_with_current(std::nullopt)).empty());

    hub.app_link.set(std::make_shared<FixedLink>(std::vector<AiEntry>{cloud("acct-7", "Claude"), cloud("acct-9", "Work")}));
    std::vector<AiEntry> ready = ready_ais(hub, view_with_current(kQwen));
    ASSERT_EQ(ready.size(), 3u);
    EXPECT_EQ(ready[0].id, "acct-7");
    EXPECT_EQ(ready[1].id, "acct-9");
    EXPECT_EQ(ready[2].name, "Local model (Qwen2.5 7B Instruct)");

    // A link with no list counts as one with an empty list.
    hub.app_link.set(std::make_shared<FixedLink>());
    ready = ready_ais(hub, view_with_current(kQwen));
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].id, "local");
}

// Each AI is shown by id, name, runs and via only; usage, provider and metered are left out. The
// note and connected_ais_available follow the first argument.
TEST(ListMyAis, ReplyShowsIdNameRunsAndViaWithTheNoteOfTheLinkState) {
    auto local = local_model_ai_entry(view_with_current(kQwen))->first;
    EXPECT_EQ(list_my_ais_reply(false, {}),
              (Json{{"ais", Json::array()},
                    {"connected_ais_available", false},
                    {"note", "The Norl app is closed, so only local models are listed. Open Norl to ask connected AIs."}}));
    Json linked = {{"id", "acct-7"}, {"name", "Claude"}, {"runs", "cloud account"}, {"via", "Claude app"}};
    Json mine = {{"id", "local"}, {"name", "Local model (Qwen2.5 7B Instruct)"}, {"runs", "this computer"},
                 {"via", "Runs on this computer"}};
    EXPECT_EQ(list_my_ais_reply(true, {cloud("acct-7", "Claude"), local}),
              (Json{{"ais", {linked, mine}},
                    {"connected_ais_available", true},
                    {"note",
                     "These AIs are ready now. A question to a cloud account leaves this computer and uses the "
                     "user's own plan. The user must allow it in Norl."}}));
}

}  // namespace
}  // namespace norl
