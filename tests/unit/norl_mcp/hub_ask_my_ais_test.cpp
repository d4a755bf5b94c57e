// ask_my_ais and ask_compare over a stand-in for the desktop link: the
// selection, the approval, the answers collected under the deadline, the
// local judge (the local-model core talking to a stand-in child) and the
// recent-request log. The clock moves only when the call sleeps.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <map>
#include <thread>

#include "hub_tool_harness.h"
#include "fake_runtime_child.h"
#include "norl_mcp/async_tasks.h"
#include "norl_mcp/hub/ask_my_ais.h"
#include "test_host.h"

namespace norl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::cloud_ai;
using testing::FakeChild;
using testing::kClientToken;
using testing::kNeverAnswers;

constexpr const char* kEmptyAnswer = "   ";

// Fixture whose client is named "Agent" with its ask_ais setting at "always", so calls go ahead
// without a pending approval. Tests that need the user's decision reset the setting to
// std::nullopt.
class AskMyAis : public testing::HubToolHarness {
protected:
    AskMyAis() { set_client("Agent", "always"); }

    // Passes the setting to the harness under "ask_ais". With std::nullopt there is no standing
    // setting, so each request waits for the user, as TheUsersDecision shows.
    void set_client(const std::string& name, std::optional<std::string> ask_ais) {
        HubToolHarness::set_client(name, "ask_ais", std::move(ask_ais));
    }

    // Runs the tool through ask_my_ais_with_clock with the harness clock, so every sleep and
    // deadline moves the test clock and never real time.
    ToolOutcome call(const std::string& tool, Json arguments) {
        return run(ask_my_ais_with_clock(tool_call(tool, std::move(arguments)), clock()));
    }
    // Expects success. On an error it records a failure with the error's message and returns a
    // null Json, so the caller's indexing still runs.
    Json answer(const std::string& tool, Json arguments) {
        ToolOutcome outcome = call(tool, std::move(arguments));
        EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
        return outcome.value_or(Json());
    }
    // Expects a refusal. If the call answered, it returns "answered", so the caller's comparison
    // against the expected message also fails and shows the mismatch.
    std::string refusal(const std::string& tool, Json arguments) {
        ToolOutcome outcome = call(tool, std::move(arguments));
        EXPECT_FALSE(outcome.has_value()) << outcome->dump();
        return outcome ? "answered" : outcome.error().message;
    }

    // Size of the cloud rate window for client "c1". It stays 0 whenever nothing was sent, which
    // the refusal and approval tests rely on.
    std::size_t cloud_calls_recorded() {
        return host_.state.hub->rate_windows.with(
            [](RateWindows& windows) { return windows[{"c1", RateLimitKind::cloud}].size(); });
    }
};

// With the link removed, a plain question gets the open-the-app message. A malformed include_self
// still gets the argument error, so argument checks do not depend on the link.
TEST_F(AskMyAis, WithoutTheLinkAWellFormedCallIsRefused) {
    host_.state.hub->app_link.set(nullptr);
    EXPECT_EQ(refusal("ask_my_ais", {{"question", "Hi"}}),
              "Open the Norl app, then try again. Your connected AIs answer only while Norl is open, so you can see "
              "and allow each request.");
    EXPECT_EQ(refusal("ask_my_ais", {{"question", "Hi"}, {"include_self", "yes"}}),
              "include_self must be true or false.");
}

// Four at most, the asking app's own family skipped unless it asks to be
// included; the skipped ones lead the not-answered list.
TEST_F(AskMyAis, SelectionSkipsTheAskingAppAndAnyFifthAi) {
    // The name "Claude Desktop" makes a1, whose family is "claude", the asking app's own AI.
    set_client("Claude Desktop", "always");
    bridge_->ais = {cloud_ai("a1", "Claude", "claude"), cloud_ai("a2", "ChatGPT", "chatgpt"),
                    cloud_ai("a3", "Gemini", "other"), cloud_ai("a4", "Grok", "other"),
                    cloud_ai("a5", "Mistral", "other"), cloud_ai("a6", "Llama", "other")};
    // Worked case: of six AIs, a1 is skipped as self. The next four in order (a2 to a5) are asked,
    // and a6 is dropped as the fifth. So not_answered holds a1 first, then a6.
    Json reply = answer("ask_my_ais", {{"question", "Hi"}});
    EXPECT_EQ(bridge_->ask_calls, (std::vector<std::string>{"a2", "a3", "a4", "a5"}));
    ASSERT_EQ(reply["not_answered"].size(), 2u);
    EXPECT_EQ(reply["not_answered"][0],
              (Json{{"id", "a1"}, {"ai", "Claude"}, {"status", "skipped"},
                    {"reason", "This is the app that asked. Pass include_self to ask it too."}}));
    EXPECT_EQ(reply["not_answered"][1]["reason"], "Norl asks at most 4 AIs per question.");
    EXPECT_EQ(reply["answers"].size(), 4u);
    EXPECT_EQ(reply["answers"][0],
              (Json{{"id", "a2"}, {"ai", "ChatGPT"}, {"text", "Answer of a2"}, {"truncated", false},
                    {"runs", "cloud account"}, {"via", "Connected in Norl"}, {"model", "model-of-a2"}, {"ms", 0}}));

    bridge_->ask_calls.clear();
    // With include_self true, a1 goes back in, and the first four are a1 to a4.
    answer("ask_my_ais", {{"question", "Hi"}, {"include_self", true}});
    EXPECT_EQ(bridge_->ask_calls, (std::vector<std::string>{"a1", "a2", "a3", "a4"}));

    bridge_->ask_calls.clear();
    // This pair does not count as two different AIs. The refusal comes before anything is sent to
    // the link.
    EXPECT_EQ(refusal("ask_compare", {{"question", "Hi"}, {"ais", {"a1", "claude"}}}),
              "ask_compare needs at least 2 different AIs from list_my_ais.");
    EXPECT_TRUE(bridge_->ask_calls.empty());
}

// A slow AI is timed out and its ask abandoned at the deadline while the
// others' answers and failures are kept; one answer needs no judge.
TEST_F(AskMyAis, AnswersFailuresEmptyAnswersAndTheDeadline) {
    bridge_->ais = {cloud_ai("a1", "One", "other"), cloud_ai("a2", "Two", "other"), cloud_ai("a3", "Three", "other"),
                    cloud_ai("a4", "Four", "other")};
    // a1 answers with surrounding whitespace, a2 fails with a 400-character reason, a3 never
    // answers and a4 answers only blanks.
    bridge_->replies = {{"a1", "  forty-two\n"}, {"a2", "fail: " + std::string(400, 'x')}, {"a3", kNeverAnswers},
                        {"a4", kEmptyAnswer}};
    // Lets the call's timers fire, so a3's wait ends. The clock then advances exactly 100 s, the
    // answer wait in this setup.
    deadlines_come_ = true;
    MonotonicInstant start = now_;
    Json reply = answer("ask_my_ais", {{"question", "Hi"}});
    EXPECT_EQ(now_ - start, 100s);
    EXPECT_EQ(bridge_->abandoned, (std::vector<std::string>{"a3"}));
    EXPECT_EQ(reply["status"], "answered");
    EXPECT_EQ(reply["verdict"], "single");
    EXPECT_EQ(reply["norls_take"], nullptr);
    ASSERT_EQ(reply["answers"].size(), 1u);
    // The answer text is trimmed. The same trimming makes a4's blank reply count as empty.
    EXPECT_EQ(reply["answers"][0]["text"], "forty-two");
    EXPECT_EQ(reply["pick"], (Json{{"index", 0}, {"id", "a1"}, {"ai", "One"}, {"basis", "Only one AI answered."}}));
    // a2's reason is the text after "fail: ", cut from 400 to 300 characters. The timed-out AI's
    // ask is the one abandoned.
    EXPECT_EQ(reply["not_answered"],
              (Json::array({{{"id", "a2"}, {"ai", "Two"}, {"status", "failed"}, {"reason", std::string(300, 'x')}},
                            {{"id", "a3"},
                             {"ai", "Three"},
                             {"status", "timed_out"},
                             {"reason", "No answer in time. Norl stopped waiting and ended the request."}},
                            {{"id", "a4"}, {"ai", "Four"}, {"status", "failed"}, {"reason", "It returned an empty answer."}}})));
    Json provenance = reply["provenance"];
    EXPECT_EQ(provenance["judge"], nullptr);
    EXPECT_EQ(provenance["consent"], "The user chose Always allow for this app in Norl.");
    EXPECT_EQ(provenance["asked_by"], "Agent");
    EXPECT_EQ(provenance["tool"], "ask_my_ais");
    EXPECT_EQ(provenance["norl_version"], "0.2.113");
    // The log records answered over asked. The rate window gains a single cloud entry although
    // four AIs were asked.
    EXPECT_EQ(log_statuses(), (std::vector<std::string>{"1 of 4 answered"}));
    EXPECT_EQ(cloud_calls_recorded(), 1u);
    // The asking lock's one permit is free again after the call returns.
    EXPECT_EQ(host_.state.hub->asking_lock->available(), 1);

    // When no AI answers, the call is refused with each AI's name and reason joined. The newer log
    // entry comes first.
    bridge_->replies = {{"a1", "fail: down"}, {"a2", kEmptyAnswer}};
    EXPECT_EQ(refusal("ask_compare", {{"question", "Hi"}, {"ais", {"a1", "a2"}}}),
              "None of your AIs answered. One: down Two: It returned an empty answer.");
    EXPECT_EQ(log_statuses(), (std::vector<std::string>{"No answers", "1 of 4 answered"}));
}

// Two answers go to the local judge, which reads them numbered and without
// names; its reply becomes the verdict, Norl's take and the pick.
TEST_F(AskMyAis, TheLocalJudgesVerdictAndPick) {
    testing::install_local_model(host_, dir_);
    bridge_->ais = {cloud_ai("a1", "Claude", "claude"), cloud_ai("a2", "ChatGPT", "chatgpt")};
    const Json judge_basis =
        "Norl's local judge read the numbered answers without names and chose this one. It is a small model, so "
        "check the answer if it matters.";
    const Json agree_basis = "They agree, so Norl used the first AI in the user's order.";
    struct Case {
        std::string judge_reply;
        std::string verdict;
        Json take;
        Json pick_index;
        Json basis;
    };
    // Worked cases: "Best: 2" picks index 1 (one-based to zero-based) with the judge's basis.
    // "Best: 3" and "Best: 12" are out of range for two answers, so an agreeing verdict falls back
    // to index 0 with the agree basis. "Best: 0" on "differ" gives no index. A reply that names an
    // AI ("Claude") is rejected as not neutral, giving not_judged with no take. Leading blank
    // lines and spaces and the "\r" are stripped from the take.
    const Case cases[] = {
        {"They agree \xE2\x80\x93 both say 42.\r\nBest: 2\n", "agree", "They agree , both say 42.", 1, judge_basis},
        {"\n  They agree: same.\n\nBest: 3", "agree", "They agree: same.", 0, agree_basis},
        {"They agree: same.\nBest: 12", "agree", "They agree: same.", 0, agree_basis},
        {"They differ on the year.\nBest: 0", "differ", "They differ on the year.", nullptr,
         "Norl could not choose. Read the answers and decide, or ask the user."},
        {"They differ on whether Claude is right.\nBest: 1", "not_judged", nullptr, nullptr,
         "Norl could not choose. Read the answers and decide, or ask the user."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.judge_reply);
        // The child gives every request the case's reply as a 200 chat response.
        FakeChild child([&](int fd, const std::string&) { FakeChild::reply(fd, 200, testing::chat_reply(c.judge_reply)); });
        testing::mark_child_running(host_, child.port());
        // Both AIs are asked explicitly, so both answers reach the judge.
        Json reply = answer("ask_my_ais", {{"question", "Which year?"}, {"ais", {"a1", "a2"}}, {"include_self", true}});
        EXPECT_EQ(reply["verdict"], c.verdict);
        EXPECT_EQ(reply["norls_take"], c.take);
        EXPECT_EQ(reply["pick"]["index"], c.pick_index);
        EXPECT_EQ(reply["pick"]["basis"], c.basis);
        Json judge = reply["provenance"]["judge"];
        if (c.verdict == "not_judged") {
            EXPECT_EQ(judge, (Json{{"status", "unavailable"},
                                   {"reason", "The local model did not give a usable neutral summary."}}));
        } else {
            EXPECT_EQ(judge, (Json{{"status", "judged"}, {"by", "Local model (Model m1)"}, {"runs", "this computer"},
                                   {"blind", true}, {"how", "The judge read numbered answers without names."}}));
        }
        std::string request = child.request();
        // The request is JSON text, so the newline between the numbered answers appears escaped.
        // The AI names must not appear in it, and the judge's reply is capped at 160 tokens.
        EXPECT_NE(request.find("<answer_1>Answer of a1</answer_1>\\n<answer_2>Answer of a2</answer_2>"),
                  std::string::npos);
        EXPECT_EQ(request.find("Claude"), std::string::npos);
        EXPECT_NE(request.find("\"max_tokens\":160"), std::string::npos);
    }

    FakeChild child([](int fd, const std::string&) { FakeChild::reply(fd, 200, testing::chat_reply("They agree: x.")); });
    testing::mark_child_running(host_, child.port());
    // ask_compare gets the judge's verdict but no pick. The log's newest entry counts both
    // answers.
    Json compared = answer("ask_compare", {{"question", "Which year?"}, {"ais", {"a1", "a2"}}});
    EXPECT_EQ(compared["verdict"], "agree");
    EXPECT_FALSE(compared.contains("pick"));
    EXPECT_EQ(log_statuses().front(), "2 of 2 answered");
}

// The local model answers beside the connected AIs, through the local-model
// core, with the question exactly as given and the model's id as the model.
TEST_F(AskMyAis, TheLocalModelIsOneOfTheAis) {
    // The local model's id "local" can be listed beside a connected AI. a1 fails, so the local
    // answer is the only one kept.
    testing::install_local_model(host_, dir_);
    FakeChild child([](int fd, const std::string&) { FakeChild::reply(fd, 200, testing::chat_reply(" Local says hi ")); });
    testing::mark_child_running(host_, child.port());
    bridge_->ais = {cloud_ai("a1", "One", "other")};
    bridge_->replies = {{"a1", "fail: down"}};
    // The question is trimmed before it reaches the local model ("content":"Say hi"), and the
    // model's reply is trimmed too. The local answer may use up to 1024 tokens.
    Json reply = answer("ask_compare", {{"question", "  Say hi\n"}, {"ais", {"a1", "local"}}});
    EXPECT_EQ(reply["answers"],
              (Json::array({{{"id", "local"}, {"ai", "Local model (Model m1)"}, {"text", "Local says hi"},
                             {"truncated", false}, {"runs", "this computer"}, {"via", "Runs on this computer"},
                             {"model", "m1"}, {"ms", 0}}})));
    // A cloud failure reason is the text after "fail: ".
    EXPECT_EQ(reply["not_answered"][0]["reason"], "down");
    std::string request = child.request();
    EXPECT_NE(request.find(R"("content":"Say hi")"), std::string::npos);
    EXPECT_NE(request.find(R"("max_tokens":1024)"), std::string::npos);
    // The local-model core's run lock is released after the call.
    EXPECT_EQ(host_.state.run_lock->available(), 1);
}

// Three ways the judge gives no summary: no local model is installed, the child answers 500, or
// the answers use up the time.
TEST_F(AskMyAis, WhyTheJudgeGaveNoSummary) {
    bridge_->ais = {cloud_ai("a1", "One", "other"), cloud_ai("a2", "Two", "other")};
    Json arguments{{"question", "Hi"}, {"ais", {"a1", "a2"}}};
    auto judge_reason = [&] { return answer("ask_my_ais", arguments)["provenance"]["judge"]["reason"]; };
    EXPECT_EQ(judge_reason(), "No local model is selected in Norl, so there is no summary. Read the answers and choose.");

    testing::install_local_model(host_, dir_);
    {
        FakeChild child([](int fd, const std::string&) { FakeChild::reply(fd, 500, "{}"); });
        testing::mark_child_running(host_, child.port());
        EXPECT_EQ(judge_reason(), "The local model could not write a summary.");
    }
    // Answers that take 124 s leave the judge less than its 5 s.
    host_.state.hub->answer_budget = 124s;
    // With timers firing and a 124 s answer budget, the wait for answers leaves too little time
    // for the judge's call.
    deadlines_come_ = true;
    EXPECT_EQ(judge_reason(), "The answers used all the time for this call, so there is no summary.");
}

TEST_F(AskMyAis, TheUsersDecision) {
    // No standing setting, so each distinct request becomes a pending approval.
    set_client("Agent", std::nullopt);
    bridge_->ais = {cloud_ai("a1", "One", "other"), cloud_ai("a2", "Two", "other"), cloud_ai("a3", "Three", "other")};
    Json arguments{{"question", "Hi"}, {"ais", {"a1", "a2"}}};
    // The first call returns needs_approval, naming the AIs that would be asked and a 300 s
    // expiry. Nothing reaches the link or the rate window.
    Json waiting = answer("ask_my_ais", arguments);
    EXPECT_EQ(waiting, (Json{{"status", "needs_approval"},
                             {"message", "Waiting for the user to allow this in Norl. Ask them to open Norl and choose "
                                         "Allow once, then call this tool again with the same arguments. Nothing was "
                                         "sent to any AI."},
                             {"would_ask", {"One", "Two"}},
                             {"approval_expires_in_seconds", 300}}));
    EXPECT_TRUE(bridge_->ask_calls.empty());
    EXPECT_EQ(cloud_calls_recorded(), 0u);

    // A question that reads as private adds a second pending approval with its own message.
    Json private_waiting = answer("ask_my_ais", {{"question", "What is my bank password?"}});
    EXPECT_TRUE(private_waiting["message"].get<std::string>().starts_with("This question looks private"));

    // The user allows the first request. The same question to other AIs is
    // another request, which waits for the user in turn; asking the allowed
    // one again goes ahead once.
    host_.state.hub->pending_approvals.with([&](std::vector<PendingApproval>& pending) {
        // The front entry is the first request (a1, a2), which the user now allows.
        pending.front().decision = ApprovalDecision{.allowed = true, .decided_at = now_};
    });
    // Another set of AIs is a new request, so it adds its own pending entry and sends nothing.
    Json other_ais = answer("ask_my_ais", {{"question", "Hi"}, {"ais", {"a1", "a3"}}});
    EXPECT_EQ(other_ais["status"], "needs_approval");
    EXPECT_EQ(other_ais["would_ask"], (Json{"One", "Three"}));
    EXPECT_TRUE(bridge_->ask_calls.empty());
    // The allowed request goes ahead once, and its approval is spent and removed from the pending
    // list.
    Json allowed = answer("ask_my_ais", arguments);
    EXPECT_EQ(allowed["provenance"]["consent"], "The user allowed this request once in Norl.");
    EXPECT_EQ(bridge_->ask_calls, (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(host_.state.hub->pending_approvals.get().size(), 2u);  // the private one and the other AIs' wait

    // The user declines while the call waits.
    on_sleep_ = [&] {
        host_.state.hub->pending_approvals.with([&](std::vector<PendingApproval>& pending) {
            pending.back().decision = ApprovalDecision{.allowed = false, .decided_at = now_};
        });
    };
    EXPECT_EQ(refusal("ask_compare", {{"question", "Other"}, {"ais", {"a1", "a2"}}}),
              "The user declined this request in Norl.");
    EXPECT_EQ(log_statuses().front(), "Declined");
}

// A question that reads as private goes to an AI online only after the
// user's tap, even for an app whose setting is to always allow.
TEST_F(AskMyAis, APrivateQuestionToAnAiOnlineWaitsForTheUserEvenUnderAlways) {
    // The fixture's client is still on "always", yet the private question is held.
    bridge_->ais = {cloud_ai("a1", "One", "other")};
    const Json arguments{{"question", "Which medication helps with my symptoms?"}};
    Json waiting = answer("ask_my_ais", arguments);
    EXPECT_EQ(waiting["status"], "needs_approval");
    EXPECT_EQ(waiting["message"],
              "This question looks private, so Norl keeps it on this computer unless the user taps Allow once in "
              "Norl. Ask them to open Norl, then call this tool again with the same arguments. Nothing was sent to "
              "any AI.");
    // The single pending entry is marked private_hold, so the user's tap and not the setting
    // decides it.
    std::vector<PendingApproval> pending = host_.state.hub->pending_approvals.get();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending[0].private_hold);
    EXPECT_TRUE(bridge_->ask_calls.empty());
    EXPECT_EQ(cloud_calls_recorded(), 0u);

    // The tap lets it go, as the user's own consent rather than the setting.
    decide_pending(true);
    // Repeating the same arguments after the tap sends the question, and consent is credited to
    // the one-time allow.
    Json allowed = answer("ask_my_ais", arguments);
    EXPECT_EQ(allowed["provenance"]["consent"], "The user allowed this request once in Norl.");
    EXPECT_EQ(bridge_->ask_calls, std::vector<std::string>{"a1"});
}

// An "Allow once" is spent only by the request the user saw: the same
// tool, question and AIs. Any other waits for the user in turn and sends
// nothing, and the allowed one still goes ahead.
TEST_F(AskMyAis, AnAllowOnceCoversOnlyTheToolAndQuestionTheUserSaw) {
    set_client("Agent", std::nullopt);
    bridge_->ais = {cloud_ai("a1", "One", "other"), cloud_ai("a2", "Two", "other")};
    const Json seen{{"question", "Hi"}, {"ais", {"a1", "a2"}}};
    struct Case {
        const char* what;
        std::string allowed_tool;
        std::string other_tool;
        Json other_arguments;
    };
    // Each case allows one request and then tries another that differs in question or tool. The
    // other request must wait, and only the allowed tool and arguments spend the allow.
    const Case cases[] = {
        {"another question", "ask_my_ais", "ask_my_ais", {{"question", "Bye"}, {"ais", {"a1", "a2"}}}},
        {"ask_compare with what ask_my_ais was allowed", "ask_my_ais", "ask_compare", seen},
        {"ask_my_ais with what ask_compare was allowed", "ask_compare", "ask_my_ais", seen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case so one case's allowed or waiting entries cannot satisfy the next.
        host_.state.hub->pending_approvals.set({});
        bridge_->ask_calls.clear();
        ASSERT_EQ(answer(c.allowed_tool, seen)["status"], "needs_approval");
        decide_pending(true);

        Json other = answer(c.other_tool, c.other_arguments);
        EXPECT_EQ(other["status"], "needs_approval");
        EXPECT_TRUE(bridge_->ask_calls.empty());

        Json allowed = answer(c.allowed_tool, seen);
        EXPECT_EQ(allowed["status"], "answered");
        // The provenance shows which tool's allow was spent.
        EXPECT_EQ(allowed["provenance"]["tool"], c.allowed_tool);
        EXPECT_EQ(bridge_->ask_calls, (std::vector<std::string>{"a1", "a2"}));
    }
}

// The user allows a request, but meanwhile the app lost its standing: it
// was removed, MCP was switched off, or the host began to close. The call
// is refused and nothing is sent.
TEST_F(AskMyAis, AnAllowedCallIsRefusedWhenTheAppLostItsStandingMeanwhile) {
    set_client("Agent", std::nullopt);
    bridge_->ais = {cloud_ai("a1", "One", "other")};
    // A client entry carrying the fixture's token, used to rewrite the config with MCP switched
    // off while the client stays listed.
    const std::string listed = R"({"id":"c1","name":"Agent","token":")" + std::string(kClientToken) + R"("})";
    struct Case {
        const char* what;
        std::function<void()> lose_standing;
    };
    const Case cases[] = {
        {"removed", [&] { testing::write_file(dir_ / "norl-mcp.json", R"({"enabled":true,"clients":[]})"); }},
        {"MCP switched off",
         [&] { testing::write_file(dir_ / "norl-mcp.json", R"({"enabled":false,"clients":[)" + listed + "]}"); }},
        {"host closing", [&] { host_.state.closed->store(true); }},
    };
    // Each case approves first and then takes the standing away inside the same sleep. The allowed
    // call must check standing again before sending.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the client, the open host and an empty pending list, since the previous case
        // changed them.
        set_client("Agent", std::nullopt);
        host_.state.closed->store(false);
        host_.state.hub->pending_approvals.set({});
        on_sleep_ = [&] {
            decide_pending(true);
            c.lose_standing();
        };
        // All three losses give the same refusal, and no ask or cloud entry is recorded.
        EXPECT_EQ(refusal("ask_my_ais", {{"question", "Hi"}}), "This client was revoked while waiting.");
        EXPECT_TRUE(bridge_->ask_calls.empty());
        EXPECT_EQ(cloud_calls_recorded(), 0u);
    }
    // Leaves the shared host open and the sleep hook empty once the cases end.
    on_sleep_ = [] {};
    host_.state.closed->store(false);
}

TEST_F(AskMyAis, RefusedAfterTheApproval) {
    bridge_->ais = {cloud_ai("a1", "One", "other")};
    Json arguments{{"question", "Hi"}};

    // Holding the asking lock's only permit makes the call refuse as busy. Resetting releases the
    // permit for the next part.
    auto other_ask = Permits::try_take(host_.state.hub->asking_lock);
    EXPECT_EQ(refusal("ask_my_ais", arguments), "Norl is already asking your AIs for another request. Try again shortly.");
    other_ask.reset();

    // Six recorded cloud checks for "c1" fill the window, so the next call is refused with the
    // limit message.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(check_client_rate_limit(*host_.state.hub, "c1", RateLimitKind::cloud, true).has_value());
    EXPECT_EQ(refusal("ask_my_ais", arguments),
              "This app reached Norl's limit of 6 questions to your AIs per 10 minutes. Try again in 10 minutes.");
    // The window is emptied so the last part is not rate limited.
    host_.state.hub->rate_windows.set({});

    // The user allows the request, but the app was removed meanwhile.
    set_client("Agent", std::nullopt);
    // During the wait the user allows the request, then the config is rewritten without any
    // client.
    on_sleep_ = [&] {
        host_.state.hub->pending_approvals.with([&](std::vector<PendingApproval>& pending) {
            pending.front().decision = ApprovalDecision{.allowed = true, .decided_at = now_};
        });
        testing::write_file(dir_ / "norl-mcp.json", R"({"enabled":true,"clients":[]})");
    };
    EXPECT_EQ(refusal("ask_my_ais", arguments), "This client was revoked while waiting.");
    EXPECT_TRUE(bridge_->ask_calls.empty());
    EXPECT_EQ(cloud_calls_recorded(), 0u);
}

// The answers' deadline runs from the start of the call: the time the user
// took to allow the request is taken from it.
TEST_F(AskMyAis, TheDeadlineCountsFromTheStartOfTheCall) {
    // Worked timing: approval comes only once 20 s have passed. The whole call still ends 100 s
    // after its start, so a2 gets 80 s after approval before it times out.
    set_client("Agent", std::nullopt);
    bridge_->ais = {cloud_ai("a1", "One", "other"), cloud_ai("a2", "Two", "other")};
    bridge_->replies = {{"a2", kNeverAnswers}};
    const MonotonicInstant start = now_;
    on_sleep_ = [this, start] {
        if (now_ - start >= 20s) decide_pending(true);
    };
    deadlines_come_ = true;
    Json reply = answer("ask_my_ais", {{"question", "Hi"}});
    EXPECT_EQ(now_ - start, 100s);
    EXPECT_EQ(reply["answers"].size(), 1u);
    EXPECT_EQ(reply["not_answered"][0]["status"], "timed_out");
    EXPECT_EQ(bridge_->abandoned, (std::vector<std::string>{"a2"}));
}

// The endpoint drops a call that outlives its limit: the asks still running
// are abandoned and the asking lock is free again.
TEST_F(AskMyAis, AbandonedCallLetsGoOfEverything) {
    bridge_->ais = {cloud_ai("a1", "One", "other")};
    bridge_->replies = {{"a1", kNeverAnswers}};
    // Real clock here. The 200 ms limit from run_with_deadline must end the call long before the
    // answer wait would.
    WaitClock real = steady_wait_clock();
    asio::io_context io;
    // The outer optional is set once the coroutine completes. An empty inner value means the
    // deadline dropped the call.
    std::optional<std::optional<ToolOutcome>> outcome;
    ToolCall tool_call{host_.state, "ask_my_ais", Json{{"question", "Hi"}}, kClientToken, pool_.get_executor()};
    auto limited = run_with_deadline(ask_my_ais_with_clock(std::move(tool_call), real), 200ms);
    // io.run returns when the limited coroutine has finished, so the checks below see the final
    // state.
    asio::co_spawn(asio::make_strand(io), std::move(limited),
                   [&](std::exception_ptr, std::optional<ToolOutcome> value) { outcome = std::move(value); });
    auto start = std::chrono::steady_clock::now();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // the 100 s answer timer was stopped
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
    EXPECT_EQ(bridge_->abandoned, (std::vector<std::string>{"a1"}));
    // Dropping the call abandons a1's ask and releases the asking lock.
    EXPECT_EQ(host_.state.hub->asking_lock->available(), 1);
}

}  // namespace
}  // namespace norl
