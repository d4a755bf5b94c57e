/*
 * Helpers over HubState: reading the desktop link, pruning and removing pending approvals,
 * checking rate limits and clearing a client's approvals. Each one either takes the member's own
 * lock or expects the caller to hold it.
 */
#include "norl_mcp/hub/hub_state.h"

#include <algorithm>

namespace norl {
// The shared pointer is returned by value, so the caller keeps the link alive after the lock is
// released.
std::shared_ptr<HubBridge> hub_bridge(const HubState& hub) { return hub.app_link.get(); }

bool hub_connected(const HubState& hub) { return hub_bridge(hub) != nullptr; }

void prune_pending_approvals(std::vector<PendingApproval>& pending, MonotonicInstant now) {
    std::erase_if(pending, [now](const PendingApproval& entry) {
        // Example: an entry created at 0 s and decided at 200 s is pruned from 500 s, not from 300
        // s.
        MonotonicInstant since = entry.decision ? entry.decision->decided_at : entry.created_at;
        return elapsed_since(since, now) >= kApprovalLifetime;
    });
}

PendingApproval remove_pending_approval_at(std::vector<PendingApproval>& pending, std::size_t index) {
    // The index must be inside the vector; at() throws before anything is erased.
    PendingApproval removed = std::move(pending.at(index));
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
    return removed;
}

Result<void> check_client_rate_limit(HubState& hub, std::string_view client_id, RateLimitKind kind, bool record) {
    MonotonicInstant now = std::chrono::steady_clock::now();
    return hub.rate_windows.with(
        [&](RateWindows& windows) { return check_rate_windows(windows, client_id, kind, record, now); });
}

void clear_client_approvals(HubState& hub, std::string_view client_id) {
    hub.pending_approvals.with([client_id](std::vector<PendingApproval>& pending) {
        std::erase_if(pending, [client_id](const PendingApproval& entry) { return entry.client_id == client_id; });
    });
}

}  // namespace norl
