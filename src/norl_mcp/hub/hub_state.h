#pragma once
// What the hub tools share inside one host-mode process: the asking lock,
// the desktop link, pending approvals, rate windows, recent requests, the
// timings of approvals and answers, the learned route preferences and the
// recorded decisions waiting for a reported outcome.
// Nothing of it is written to disk. Every member has its own lock.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "model_gateway/automode/record_decision.h"
#include "norl_mcp/hub/approvals.h"
#include "norl_mcp/hub/monotonic.h"
#include "norl_mcp/hub/rate_limits.h"
#include "norl_mcp/hub/recent_requests.h"
#include "core/permits.h"
#include "norl_mcp/route/route_prefs.h"

namespace norl {

// Only the files that talk to the desktop link include its interface, which
// brings the asynchronous runtime with it.
class HubBridge;

// How long a request waits for the user's decision, and a decision for its
// use, before it is pruned.
inline constexpr std::chrono::seconds kApprovalLifetime{300};

// The refusal of a call that finds the asking lock held.
inline constexpr const char* kAlreadyAskingText =
    "Norl is already asking your AIs for another request. Try again shortly.";

struct HubState {
    // Taken without waiting by a call that asks the user's AIs; a call that
    // finds it held is refused.
    std::shared_ptr<Permits> asking_lock = std::make_shared<Permits>(1);
    Guarded<std::shared_ptr<HubBridge>> app_link;
    Guarded<std::vector<PendingApproval>> pending_approvals;  // oldest first
    Guarded<std::map<std::string, MonotonicInstant>> decline_cooldowns;  // by client id
    Guarded<RateWindows> rate_windows;
    Guarded<std::deque<RecentRequest>> recent_requests;  // newest first, at most 20
    Guarded<std::shared_ptr<std::function<void()>>> approvals_changed;
    std::chrono::seconds approval_wait{30};
    std::chrono::seconds answer_budget{100};
    Guarded<RoutePrefs> route_prefs;
    // Held around a whole ledger write (recording a decision, or checking and
    // recording its outcome), always before the control entry's lock.
    Guarded<PendingDecisions> pending_decisions;
};

std::shared_ptr<HubBridge> hub_bridge(const HubState& hub);
bool hub_connected(const HubState& hub);

// Removes every entry at least 300 s old, counted from its decision when it
// has one, else from its creation. Call with the pending-approvals lock held.
void prune_pending_approvals(std::vector<PendingApproval>& pending, MonotonicInstant now);

PendingApproval remove_pending_approval_at(std::vector<PendingApproval>& pending, std::size_t index);

// Success when the client may go on; the refusal sentence when one of its
// limits of this kind is reached. With `record`, a call that may go on is
// counted now.
Result<void> check_client_rate_limit(HubState& hub, std::string_view client_id, RateLimitKind kind, bool record);

// Removes the entries of exactly this client id.
void clear_client_approvals(HubState& hub, std::string_view client_id);

}  // namespace norl
