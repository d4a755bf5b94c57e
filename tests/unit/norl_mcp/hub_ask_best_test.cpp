// ask_best over a stand-in for the desktop link: the wait for the user's
// consent, the answer under the budget, its failures and the recorded
// decision. The clock moves only when the call sleeps.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/digest.h"
#include "hub_tool_harness.h"
#include "model_gateway/automode/taxonomy.h"
#include "norl_mcp/hub/ask_best.h"
#include "shown.h"

namespace norl {
namespace {

using namespace std::chrono_literals;
using testing::BestAsk;
using testing::cloud_ai;
using testing::kClientToken;
using testing::shown;

// Reply message expected when nobody decides within the wait.
constexpr const char* kPending =
    "Waiting for the user to allow this app in Norl. Ask them to open Norl and choose Allow once or Always allow, "
    "then call again with the same arguments. Nothing was sent.";
// Reply message expected when a private question would go online; only Allow once lets it through.
constexpr const char* kPendingPrivate =
    "This question looks private, so Norl keeps it on this computer unless the user taps Allow once in Norl. Ask "
    "them to open Norl, then call again with the same arguments. Nothing was sent.";
// Line expected in route.why and as the pending entry's target.
constexpr const char* kLine = "Norl will ask ChatGPT for ideas.";
const Json kJoke = {{"question", "Tell me a joke"}};

class AskBest : public testing::HubToolHarness {
protected:
    // Every test starts with no ask_best setting for the client, one ready cloud AI and a fixed
    // answer from bridge_.
    AskBest() {
        set_setting(std::nullopt);
        bridge_->ais = {cloud_ai("a1", "ChatGPT", "chatgpt")};
        bridge_->answer = AiAnswer{.text = "Why did the chicken cross the road?", .model = "gpt-x"};
    }
    // The ledger test sets these environment switches; unsetting them here keeps them out of later
    // tests in the same process.
    ~AskBest() override {
        ::unsetenv("QM_NORL_DECISION_CORE");
        ::unsetenv("QM_ROUTE_LEDGER");
    }

    // nullopt means the client has made no choice, so each call waits for the user.
    void set_setting(std::optional<std::string> ask_best) { set_client("Agent", "ask_best", std::move(ask_best)); }
    ToolOutcome call(Json arguments) {
        // Runs with the fixture's clock, so every sleep moves now_ forward and calls on_sleep_.
        return run(ask_best_with_clock(tool_call("ask_best", std::move(arguments)), clock()));
    }

    void user_decides(bool allowed) {
        // The decision is made at every sleep, so it is already in place at the first poll.
        on_sleep_ = [this, allowed] { decide_pending(allowed); };
    }
    std::string status(const ToolOutcome& outcome) {
        // Returns the status of a reply or the message of a refusal, so tests can compare either
        // one as a single string.
        return outcome ? (*outcome)["status"].get<std::string>() : outcome.error().message;
    }
    std::vector<PendingApproval> pending() { return host_.state.hub->pending_approvals.get(); }
};

TEST_F(AskBest, NobodyDecidesSoTheAgentIsToldToAskTheUser) {
    const MonotonicInstant start = now_;
    ToolOutcome first = call(kJoke);
    ASSERT_TRUE(first) << first.error().message;
    Json route = {{"pick", {{"id", "a1"}, {"ai", "ChatGPT"}, {"runs", "cloud account"}, {"via", "Connected in Norl"}}},
                  {"why", kLine}, {"mode", "direct"}, {"kind", "ideas"}, {"private", false},
                  {"ranked", {{{"ai", "ChatGPT"}, {"score", 0.6}}}}, {"skipped", Json::array()},
                  {"close_call_with", nullptr}};
    EXPECT_EQ(*first, (Json{{"status", "needs_approval"}, {"message", kPending}, {"route", route},
                            {"approval_expires_in_seconds", 300}}));
    // One full undecided wait of 30 s.
    EXPECT_EQ(now_ - start, 30s);
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0].tool, "ask_best");
    EXPECT_EQ(pending()[0].target, kLine);
    EXPECT_EQ(pending()[0].ai_labels, std::vector<std::string>{"ChatGPT (cloud account)"});

    // The same arguments again find the same request and wait 5 s.
    EXPECT_EQ(shown(call(kJoke)), first->dump());
    // The repeat waits only 5 s, bringing the total to 35 s.
    EXPECT_EQ(now_ - start, 35s);
    EXPECT_EQ(pending().size(), 1u);
    // While undecided, nothing was sent to an AI and nothing was logged.
    EXPECT_TRUE(bridge_->asked.empty());
    EXPECT_TRUE(log_statuses().empty());
}

TEST_F(AskBest, APrivateQuestionThatGoesOnlineNeedsATapEvenWhenAlwaysAllowed) {
    set_setting("always");
    ToolOutcome reply = call({{"question", "Tell me a joke"}, {"private", true}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["message"], kPendingPrivate);
    // The agent's why gains a privacy notice, while the pending target keeps the plain line.
    EXPECT_EQ((*reply)["route"]["why"], std::string(kLine) + " This looks private, so Norl asks before it goes online.");
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0].target, kLine);  // the user sees the line without the notice
    EXPECT_TRUE(pending()[0].private_hold);
}

TEST_F(AskBest, AllowedOnceTheChosenAiAnswersAndTheConsentIsUsedUp) {
    user_decides(true);
    // Surrounding whitespace is trimmed, then the 12001-character text is cut to 12000 with
    // truncated set, and the 130-character model name is cut to 120.
    bridge_->answer = AiAnswer{.text = " \n" + std::string(12001, 'x') + " ", .model = std::string(130, 'm')};
    ToolOutcome reply = call(kJoke);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["status"], "answered");
    EXPECT_EQ((*reply)["answer"],
              (Json{{"id", "a1"}, {"ai", "ChatGPT"}, {"text", std::string(12000, 'x')}, {"truncated", true},
                    {"runs", "cloud account"}, {"via", "Connected in Norl"}, {"model", std::string(120, 'm')},
                    {"ms", 0}}));
    EXPECT_EQ((*reply)["provenance"]["consent"], "The user allowed this request once in Norl.");
    EXPECT_EQ((*reply)["provenance"]["asked_by"], "Agent");
    EXPECT_FALSE(reply->contains("decisionId"));
    EXPECT_EQ(bridge_->asked, (std::vector<BestAsk>{{"a1", std::nullopt, "Tell me a joke"}}));
    // The consent is used up: the allowed entry is removed once the answer is in.
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(log_statuses(), std::vector<std::string>{"Answered"});
}

TEST_F(AskBest, AnotherAskInProgressLeavesTheConsentForTheRepeat) {
    user_decides(true);
    {
        // Holding the only permit makes the call refuse as busy while the allowed entry stays in
        // place for the repeat.
        auto held = Permits::try_take(host_.state.hub->asking_lock);
        EXPECT_EQ(shown(call(kJoke)), "Norl is already asking your AIs for another request. Try again shortly.");
        ASSERT_EQ(pending().size(), 1u);
        EXPECT_TRUE(pending()[0].decision->allowed);
    }
    ToolOutcome reply = call(kJoke);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["status"], "answered");
    EXPECT_TRUE(pending().empty());
    // The permit is given back after the answer.
    EXPECT_EQ(host_.state.hub->asking_lock->available(), 1);
}

TEST_F(AskBest, RefusalsAndFailedAnswersAreLogged) {
    user_decides(false);
    EXPECT_EQ(shown(call(kJoke)), "The user declined this request in Norl.");
    set_setting("never");
    EXPECT_EQ(shown(call(kJoke)),
              "Ask my best AI is turned off for this app in Norl. The user can change it under Use in other apps.");

    set_setting("always");
    // The 310-character error is cut to 300 characters after the prefix: all 290 e's and 10 of the
    // f's.
    bridge_->answer = std::unexpected(Error{std::string(290, 'e') + std::string(20, 'f')});
    EXPECT_EQ(shown(call(kJoke)), "ChatGPT did not answer: " + std::string(290, 'e') + std::string(10, 'f'));
    // Text made only of whitespace counts as an empty answer.
    bridge_->answer = AiAnswer{.text = " \t\n", .model = std::nullopt};
    EXPECT_EQ(shown(call(kJoke)), "ChatGPT returned an empty answer.");
    bridge_->answer = AiAnswer{.text = testing::kNeverAnswers, .model = std::nullopt};
    // With deadlines enabled, the AI that never answers times out, and the permit is still
    // released afterwards.
    deadlines_come_ = true;
    EXPECT_EQ(shown(call(kJoke)), "ChatGPT did not answer in time. Norl stopped waiting and ended the request.");
    EXPECT_EQ(host_.state.hub->asking_lock->available(), 1);

    // With no AI ready the reply is a status of "cannot", not a refusal, and its log entry names
    // no AIs.
    bridge_->ais = std::vector<AiEntry>{};
    EXPECT_EQ((*call(kJoke))["status"], "cannot");
    // Newest first. The never refusal leaves no entry, while the decline, both failed answers, the
    // timeout and the empty list each add one.
    EXPECT_EQ(log_statuses(), (std::vector<std::string>{"Nobody could answer", "Timed out", "No answer",
                                                        "No answer", "Declined"}));
    EXPECT_TRUE(host_.state.hub->recent_requests.get().front().ai_names.empty());
}

// A consent belongs to the question the user saw: allowed for one question,
// it neither sends another one nor is used up by it.
TEST_F(AskBest, AConsentAnswersOnlyTheQuestionItWasGivenFor) {
    EXPECT_EQ(status(call(kJoke)), "needs_approval");
    decide_pending(true);
    // The consent for the joke does not cover the riddle, which gets its own undecided entry.
    EXPECT_EQ(status(call({{"question", "Tell me a riddle"}})), "needs_approval");
    EXPECT_TRUE(bridge_->asked.empty());

    // The joke's consent was never used up by the riddle, so repeating the joke is answered.
    EXPECT_EQ(status(call(kJoke)), "answered");
    EXPECT_EQ(bridge_->asked, (std::vector<BestAsk>{{"a1", std::nullopt, "Tell me a joke"}}));
}

// The application may name the model to ask: a consent for one model of an
// AI is not one for another model of the same AI.
TEST_F(AskBest, AConsentForOneModelOfAnAiIsNotOneForAnother) {
    auto pick_model = [this](std::string model) {
        // The picked model is joined to the AI id in the request key, as a1#gpt-5.
        bridge_->pick = AppPick{.ai_id = "a1",
                                .display_name = std::nullopt,
                                .line = "Norl will ask ChatGPT.",
                                .details = {.target_model = std::move(model), .model_text = "GPT", .label = "ideas"}};
    };
    pick_model("gpt-5");
    EXPECT_EQ(status(call(kJoke)), "needs_approval");
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0].request_key, sha256_hex(R"(["c1","ask_best","Tell me a joke",["a1#gpt-5"]])"));
    decide_pending(true);

    pick_model("gpt-5-mini");
    EXPECT_EQ(status(call(kJoke)), "needs_approval");
    // gpt-5-mini produces a different key, so the gpt-5 consent neither applies nor is used up.
    EXPECT_TRUE(bridge_->asked.empty());

    pick_model("gpt-5");
    EXPECT_EQ(status(call(kJoke)), "answered");
    // The chosen model is passed on when the AI is asked.
    EXPECT_EQ(bridge_->asked, (std::vector<BestAsk>{{"a1", "gpt-5", "Tell me a joke"}}));
}

TEST_F(AskBest, AClientRevokedWhileWaitingSendsNothing) {
    on_sleep_ = [this] {
        // The user allows, but the client list on disk is emptied at the same time, so the call
        // refuses before sending anything or logging.
        decide_pending(true);
        testing::write_file(dir_ / "norl-mcp.json", R"({"enabled":true,"clients":[]})");
    };
    EXPECT_EQ(shown(call(kJoke)), "This client was revoked while waiting.");
    EXPECT_TRUE(bridge_->asked.empty());
    EXPECT_TRUE(log_statuses().empty());
}

// The answer budget runs from the start of the call: the time the user took
// to allow the request is taken from it.
TEST_F(AskBest, TheAnswerBudgetCountsFromTheStartOfTheCall) {
    const MonotonicInstant start = now_;
    on_sleep_ = [this, start] {
        // The user allows once 20 s have passed, yet the call ends at 100 s from its start rather
        // than 20 s plus the full budget.
        if (now_ - start >= 20s) decide_pending(true);
    };
    bridge_->answer = AiAnswer{.text = testing::kNeverAnswers, .model = std::nullopt};
    deadlines_come_ = true;
    EXPECT_EQ(shown(call(kJoke)), "ChatGPT did not answer in time. Norl stopped waiting and ended the request.");
    EXPECT_EQ(now_ - start, 100s);
    // The AI was asked exactly once, even though it never answered.
    EXPECT_EQ(bridge_->asked.size(), 1u);
}

TEST_F(AskBest, WithTheLedgerOnTheObservedArmIsRecorded) {
    ::setenv("QM_NORL_DECISION_CORE", "1", 1);
    ::setenv("QM_ROUTE_LEDGER", "1", 1);
    // always skips the wait, so each call answers at once.
    set_setting("always");
    // The application does not know the model: nothing is recorded.
    ToolOutcome unknown = call(kJoke);
    ASSERT_TRUE(unknown) << unknown.error().message;
    EXPECT_EQ((*unknown)["status"], "answered");
    EXPECT_FALSE(unknown->contains("decisionId"));

    // Once bridge_ reports the model it used, a decision is recorded and its id is returned.
    bridge_->observed = ArmIdentity{.slot = sha256_hex("slot of a1"), .location = ArmLocation::cloud,
                                    .surface = ArmSurface::api, .id = "gpt-x", .model = "gpt-x",
                                    .file_identity = std::nullopt};
    ToolOutcome reply = call({{"question", "Tell me a joke"}, {"taskType", "review"}});
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_TRUE(reply->contains("decisionId")) << reply->dump();
    const std::string id = (*reply)["decisionId"];
    PendingDecision decision =
        host_.state.hub->pending_decisions.with([&](PendingDecisions& map) { return map.at(id); });
    // The client, arm and account are stored only as SHA-256 digests.
    EXPECT_EQ(decision.client_digest, sha256_hex("c1"));
    EXPECT_EQ(decision.decision.arm_id, sha256_hex(arm_identity_text(*bridge_->observed)));
    EXPECT_EQ(decision.decision.account_id, sha256_hex("a1"));
    EXPECT_EQ(decision.decision.task_type, TaskType::review);
    // A taskType given in the arguments is recorded as review, with declared as its source.
    EXPECT_EQ(decision.decision.type_source, TypeSource::declared);
}

}  // namespace
}  // namespace norl
