/*
 * Checks `HubState`'s starting values and the helpers that keep its pending-approval list. It
 * covers pruning entries by the age of their latest event, removing one entry by index, and
 * dropping one client's entries by exact id match.
 */
#include <gtest/gtest.h>

#include "norl_mcp/hub/hub_state.h"

namespace norl {
namespace {

using namespace std::chrono_literals;

// Builds an entry with no decision yet, so its age counts from `created_at`.
PendingApproval approval(const std::string& client_id, MonotonicInstant created) {
    PendingApproval entry;
    entry.client_id = client_id;
    entry.created_at = created;
    return entry;
}

// A fresh hub has no link, a 30 s approval wait, a 100 s answer budget, default route preferences
// and a free asking lock.
TEST(HubState, StartsEmptyWithItsTimings) {
    HubState hub;
    EXPECT_FALSE(hub_connected(hub));
    EXPECT_EQ(hub_bridge(hub), nullptr);
    EXPECT_EQ(hub.approval_wait, 30s);
    EXPECT_EQ(hub.answer_budget, 100s);
    RoutePrefs prefs = hub.route_prefs.get();
    EXPECT_TRUE(prefs.learned.empty());
    EXPECT_TRUE(prefs.usual_picks);
    EXPECT_FALSE(prefs.learning_off);
    EXPECT_TRUE(Permits::try_take(hub.asking_lock));
}

// An entry's age counts from its decision when it has one, else from its creation. At exactly 300
// s it goes: "old" (300) and "decided-early" (decided 300 s ago) are removed. "young" (299),
// "decided-late" (created 400 s ago but decided 10 s ago) and "future" stay, in their order.
TEST(HubState, PendingApprovalsExpireThreeHundredSecondsAfterTheirLastEvent) {
    auto now = std::chrono::steady_clock::now() + 1000s;
    std::vector<PendingApproval> pending = {approval("young", now - 299s), approval("old", now - 300s),
                                            approval("decided-late", now - 400s), approval("future", now + 5s),
                                            approval("decided-early", now - 100s)};
    pending[2].decision = ApprovalDecision{true, now - 10s};
    pending[4].decision = ApprovalDecision{false, now - 300s};
    prune_pending_approvals(pending, now);
    std::vector<std::string> left;
    for (const auto& entry : pending) left.push_back(entry.client_id);
    EXPECT_EQ(left, (std::vector<std::string>{"young", "decided-late", "future"}));

    // Returns the removed entry, and the later entries move down one place.
    PendingApproval removed = remove_pending_approval_at(pending, 1);
    EXPECT_EQ(removed.client_id, "decided-late");
    EXPECT_EQ(pending.at(1).client_id, "future");
}

// Matching is exact and case-sensitive and removes every entry with the id. Both "c1" entries go,
// "c10" and "C1" stay, and the survivors keep their order.
TEST(HubState, ClearingAClientMatchesItsIdExactly) {
    HubState hub;
    auto now = std::chrono::steady_clock::now();
    hub.pending_approvals.set({approval("c1", now), approval("c10", now), approval("C1", now), approval("c1", now)});
    clear_client_approvals(hub, "c1");
    auto left = hub.pending_approvals.get();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].client_id, "c10");
    EXPECT_EQ(left[1].client_id, "C1");
}

}  // namespace
}  // namespace norl
