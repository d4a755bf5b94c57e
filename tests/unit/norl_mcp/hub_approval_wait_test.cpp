/*
 * Tests wait_for_approval, the coroutine that registers a pending approval in the hub and polls it
 * until the user decides, the entry disappears or time runs out. It also tests consume_approval,
 * which takes an allowed entry exactly once. A fake clock drives the wait with no real time
 * passing: each sleep moves the clock forward and calls on_sleep, which the tests use to decide or
 * clear entries between polls. Each wait runs on its own io_context to completion, so its outcome
 * is ready when the helper returns. The tests set up and inspect the hub's pending list, its
 * change callback and its decline cooldowns.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "norl_mcp/hub/approval_request.h"
#include "norl_mcp/hub/approval_wait.h"
#include "shown.h"

namespace norl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::shown;
using Outcome = Result<ApprovalOutcome>;

// Refusal text expected once the user has declined.
constexpr const char* kDeclined = "The user declined this request in Norl.";
// Refusal text expected when the client already has three undecided requests.
constexpr const char* kTooMany =
    "This app already has requests waiting for the user in Norl. Wait for an answer first.";

// A clock that moves only when the wait sleeps; `on_sleep` plays the
// desktop application, which decides between two polls.
struct FakeClock {
    // Real time is read only here; after that, time moves only through sleep, so waited() equals
    // the sum of the sleeps.
    MonotonicInstant start = std::chrono::steady_clock::now();
    MonotonicInstant now = start;
    int sleeps = 0;
    // Runs after each sleep, with the count already raised, so a hook that tests sleeps == 10 acts
    // right after the tenth poll.
    std::function<void()> on_sleep = [] {};

    // The lambdas capture this, so the FakeClock must outlive every wait that uses its clock.
    WaitClock clock() {
        return {.now = [this] { return now; },
                .sleep = [this](std::chrono::milliseconds duration) -> asio::awaitable<void> {
                    now += duration;
                    ++sleeps;
                    on_sleep();
                    co_return;
                }};
    }
    std::chrono::milliseconds waited() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    }
};

// Builds a request from client c1 that asks only the local model, with setting as the client's
// ask_ais choice. Two calls with the same question produce the same key, so they share one entry.
ApprovalRequest request_for(std::string question, std::optional<std::string> setting = std::nullopt) {
    AiEntry local{.used_percent = std::nullopt, .id = "local", .name = "Local model (M)", .via = "Runs on this computer",
                  .provider = "local", .runs = "this computer", .metered = false};
    Client client{.id = "c1", .name = "Agent", .token = "t", .ask_ais = setting, .ask_best = std::nullopt};
    std::string key = request_key(client.id, "ask_my_ais", question, {"local"});
    return {.target = std::nullopt, .setting = std::move(setting), .private_hold = false, .client = std::move(client),
            .tool = "ask_my_ais", .question = std::move(question), .ais = {local}, .request_key = std::move(key)};
}

// The completion handler ignores the exception pointer, so a thrown error leaves outcome empty and
// value() throws.
Outcome wait(HubState& hub, ApprovalRequest request, FakeClock& fake) {
    asio::io_context io;
    std::optional<Outcome> outcome;
    asio::co_spawn(io, wait_for_approval(std::move(request), hub, fake.clock()),
                   [&](std::exception_ptr, Outcome result) { outcome = std::move(result); });
    io.run();
    return outcome.value();
}

// An entry with no decision; all other fields keep their defaults.
PendingApproval undecided(std::string client_id, std::string key, MonotonicInstant at) {
    PendingApproval entry;
    entry.client_id = std::move(client_id);
    entry.request_key = std::move(key);
    entry.created_at = at;
    return entry;
}

TEST(ApprovalWait, NobodyDecidesSoTheWaitEndsAfter30sAnd5sWhenRepeated) {
    HubState hub;
    int told = 0;
    hub.approvals_changed.set(std::make_shared<std::function<void()>>([&] { ++told; }));
    FakeClock fake;
    // 150 sleeps make up the 30 s, so the wait polls every 200 ms.
    EXPECT_EQ(wait(hub, request_for("What is 2+2? \xE2\x80\x8B"), fake), ApprovalOutcome::not_decided);
    EXPECT_EQ(fake.waited(), 30s);
    EXPECT_EQ(fake.sleeps, 150);
    // The change callback fires when the entry is added; the repeat that finds the same entry does
    // not fire it again.
    EXPECT_EQ(told, 1);
    std::vector<PendingApproval> pending = hub.pending_approvals.get();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending[0].id.starts_with("qm-local-"));
    EXPECT_EQ(pending[0].client_name, "Agent");
    EXPECT_EQ(pending[0].preview, "What is 2+2? [U+200B]");
    // Each label is the AI's name followed by its runs text in parentheses.
    EXPECT_EQ(pending[0].ai_labels, std::vector<std::string>{"Local model (M) (this computer)"});
    EXPECT_EQ(pending[0].created_at, fake.start);
    EXPECT_EQ(pending[0].tool, "ask_my_ais");

    // The same arguments again share the entry and wait 5 s.
    FakeClock again;
    // The second clock starts where the first stopped, so the entry is still within its lifetime.
    again.now = again.start = fake.now;
    EXPECT_EQ(wait(hub, request_for("What is 2+2? \xE2\x80\x8B"), again), ApprovalOutcome::not_decided);
    EXPECT_EQ(again.waited(), 5s);
    EXPECT_EQ(hub.pending_approvals.get().size(), 1u);
    EXPECT_EQ(told, 1);
}

TEST(ApprovalWait, TheUsersDecisionEndsTheWait) {
    for (bool allowed : {true, false}) {
        HubState hub;
        FakeClock fake;
        // At the tenth sleep the clock reads 10 × 200 ms = 2 s, which is what waited() checks
        // below.
        fake.on_sleep = [&] {
            if (fake.sleeps != 10) return;
            hub.pending_approvals.with([&](std::vector<PendingApproval>& pending) {
                pending.at(0).decision = ApprovalDecision{.allowed = allowed, .decided_at = fake.now};
            });
        };
        Outcome outcome = wait(hub, request_for("q"), fake);
        EXPECT_EQ(fake.waited(), 2s);
        if (allowed) {
            EXPECT_EQ(outcome, ApprovalOutcome::allowed);
            EXPECT_EQ(hub.pending_approvals.get().size(), 1u);  // kept for the tool to use
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message, kDeclined);
            // A declined entry is removed as soon as the wait sees it.
            EXPECT_TRUE(hub.pending_approvals.get().empty());
        }
    }
}

TEST(ApprovalWait, AnEntryUsedOrClearedMeanwhileEndsTheWaitUndecided) {
    HubState hub;
    FakeClock fake;
    fake.on_sleep = [&] {
        // Clearing c1's entries during the third sleep ends the wait right after it, with no
        // fourth poll.
        if (fake.sleeps == 3) clear_client_approvals(hub, "c1");
    };
    EXPECT_EQ(wait(hub, request_for("q"), fake), ApprovalOutcome::not_decided);
    EXPECT_EQ(fake.sleeps, 3);
}

TEST(ApprovalWait, SettingsAreComparedExactly) {
    HubState hub;
    FakeClock fake;
    // Entries for both c1 and c10 let the always path show that it clears only c1's entries.
    hub.pending_approvals.set({undecided("c1", "other", fake.now), undecided("c10", "other", fake.now)});
    // never refuses before any sleep, and the wording depends on the tool: ask_my_ais and ask_best
    // get different texts.
    Outcome never = wait(hub, request_for("q", "never"), fake);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().message,
              "Asking your AIs is turned off for this app in Norl. The user can change it under Use in other apps.");
    ApprovalRequest best = request_for("q", "never");
    best.tool = "ask_best";
    EXPECT_EQ(shown(wait(hub, best, fake)),
              "Ask my best AI is turned off for this app in Norl. The user can change it under Use in other apps.");
    EXPECT_EQ(fake.sleeps, 0);

    // "always" clears the client's own requests and goes ahead at once.
    EXPECT_EQ(wait(hub, request_for("q", "always"), fake), ApprovalOutcome::always);
    ASSERT_EQ(hub.pending_approvals.get().size(), 1u);
    EXPECT_EQ(hub.pending_approvals.get()[0].client_id, "c10");

    // Not for a private question that is to leave this computer, nor in another case.
    ApprovalRequest held = request_for("q", "always");
    held.private_hold = true;
    EXPECT_EQ(wait(hub, held, fake), ApprovalOutcome::not_decided);
    EXPECT_TRUE(hub.pending_approvals.get().back().private_hold);
    // "Always" with a capital A is not the always setting, so the request waits like an ordinary
    // one.
    EXPECT_EQ(wait(hub, request_for("q2", "Always"), fake), ApprovalOutcome::not_decided);
    // Three entries: c10's, the privately held one, and the one for q2.
    EXPECT_EQ(hub.pending_approvals.get().size(), 3u);
}

TEST(ApprovalWait, ThreeUndecidedRequestsOrACoolDownRefuseANewOne) {
    HubState hub;
    FakeClock fake;
    // C1 differs from c1, so only two of these count against c1, and the new request becomes its
    // third.
    std::vector<PendingApproval> pending = {undecided("c1", "a", fake.now), undecided("c1", "b", fake.now),
                                            undecided("C1", "c", fake.now)};
    hub.pending_approvals.set(pending);
    EXPECT_EQ(wait(hub, request_for("q"), fake), ApprovalOutcome::not_decided);  // the third of c1

    FakeClock later;
    later.now = later.start = fake.now;
    // A fourth undecided request from c1 is refused without any sleep.
    Outcome fourth = wait(hub, request_for("another"), later);
    ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error().message, kTooMany);
    EXPECT_EQ(later.sleeps, 0);

    // Decided entries do not count.
    hub.pending_approvals.with([&](std::vector<PendingApproval>& entries) {
        entries[0].decision = ApprovalDecision{.allowed = false, .decided_at = later.now};
    });
    // After one entry is declined, c1 has two undecided requests, so another one is admitted.
    EXPECT_EQ(wait(hub, request_for("another"), later), ApprovalOutcome::not_decided);

    HubState cooling;
    FakeClock clock;
    // A cooldown ending one second from now refuses the request; one ending exactly now does not,
    // so the cooldown is over once now reaches its end.
    cooling.decline_cooldowns.set({{"c1", clock.now + 1s}});
    EXPECT_EQ(shown(wait(cooling, request_for("q"), clock)),
              "The user declined a request from this app. Wait a minute before asking again.");
    cooling.decline_cooldowns.set({{"c1", clock.now}});
    EXPECT_EQ(wait(cooling, request_for("q"), clock), ApprovalOutcome::not_decided);
}

TEST(ConsumeApproval, TakesTheAllowedEntryOfThisClientAndKeyOnce) {
    HubState hub;
    MonotonicInstant now = std::chrono::steady_clock::now();
    auto decided = [&](std::string client_id, std::string key, bool allowed, MonotonicInstant at) {
        PendingApproval entry = undecided(std::move(client_id), std::move(key), at - 400s);
        entry.decision = ApprovalDecision{.allowed = allowed, .decided_at = at};
        return entry;
    };
    // The entries are: c1/k undecided, c1/k declined, c10/k allowed, c1/k allowed 10 s ago, and
    // c1/old allowed 300 s ago. Only an allowed entry with the same client and key qualifies.
    hub.pending_approvals.set({undecided("c1", "k", now), decided("c1", "k", false, now), decided("c10", "k", true, now),
                               decided("c1", "k", true, now - 10s), decided("c1", "old", true, now - 300s)});
    EXPECT_FALSE(consume_approval(hub, "c1", "old", now));  // pruned, counted from its decision
    EXPECT_TRUE(consume_approval(hub, "c1", "k", now));
    EXPECT_FALSE(consume_approval(hub, "c1", "k", now));
    std::vector<PendingApproval> left = hub.pending_approvals.get();
    // Three entries remain, because the consumed entry and the pruned one are gone.
    ASSERT_EQ(left.size(), 3u);
    EXPECT_FALSE(left[0].decision);
    EXPECT_FALSE(left[1].decision->allowed);
    EXPECT_EQ(left[2].client_id, "c10");
}

TEST(ApprovalWait, AnEntryIsPrunedThreeHundredSecondsAfterItWasMade) {
    HubState hub;
    FakeClock fake;
    EXPECT_EQ(wait(hub, request_for("q"), fake), ApprovalOutcome::not_decided);
    FakeClock later;
    // At exactly 300 s after creation the entry is already pruned, so the limit is inclusive.
    later.now = later.start = fake.start + 300s;
    // The old entry is gone, so this call registers a new one and waits 30 s.
    EXPECT_EQ(wait(hub, request_for("q"), later), ApprovalOutcome::not_decided);
    EXPECT_EQ(later.waited(), 30s);
    ASSERT_EQ(hub.pending_approvals.get().size(), 1u);
    EXPECT_EQ(hub.pending_approvals.get()[0].created_at, later.start);
}

}  // namespace
}  // namespace norl
