/*
 * Decides a request by the client's setting, or waits for the user's decision on it.
 * wait_for_approval polls look_up, which under the pending-approvals lock registers the request
 * once or reports its decision. The desktop application records decisions on the shared entries.
 * An allowed entry stays in place until consume_approval removes it, so a one-time consent is used
 * at most once.
 */
#include "norl_mcp/hub/approval_wait.h"

#include <algorithm>

#include "core/time_text.h"
#include "http_server/asio_names.h"
#include "norl_mcp/hub/approval_request.h"
#include "runtime_parent/runtime_parent.h"

namespace norl {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 200ms;
constexpr auto kRepeatWait = 5s;  // an identical request was already waiting
// The count is taken before the new entry is added: with two undecided requests a third is
// registered, and with three a fourth is refused.
constexpr std::size_t kMaxUndecided = 2;  // a third undecided request is the last one

constexpr const char* kAskBestOff =
    "Ask my best AI is turned off for this app in Norl. The user can change it under Use in other apps.";
constexpr const char* kAskingOff =
    "Asking your AIs is turned off for this app in Norl. The user can change it under Use in other apps.";
constexpr const char* kCoolingDown = "The user declined a request from this app. Wait a minute before asking again.";
constexpr const char* kTooMany =
    "This app already has requests waiting for the user in Norl. Wait for an answer first.";

// A fresh id per entry. created_at is monotonic, for pruning, and created_unix is wall-clock time.
// Each AI is labelled as name plus where it runs, such as "Local (this computer)".
PendingApproval new_pending_approval(const ApprovalRequest& request, MonotonicInstant now) {
    PendingApproval entry;
    entry.id = new_local_runtime_token();
    entry.client_id = request.client.id;
    entry.client_name = request.client.name;
    entry.preview = approval_preview(request.question);
    for (const AiEntry& ai : request.ais) entry.ai_labels.push_back(ai.name + " (" + ai.runs + ")");
    entry.request_key = request.request_key;
    entry.target = request.target;
    entry.created_at = now;
    entry.tool = request.tool;
    entry.created_unix = now_unix_seconds();
    entry.private_hold = request.private_hold;
    return entry;
}

// What one pass over the pending approvals found.
enum class Pass { allowed, declined, waiting, gone, cooling_down, too_many, registered };

// Runs entirely under the pending-approvals lock, pruning first. A match needs both the client id
// and the request key. A declined entry is removed here, so the next identical call registers
// anew. An allowed one is left for consume_approval.
Pass look_up(HubState& hub, const ApprovalRequest& request, MonotonicInstant now, bool registered) {
    return hub.pending_approvals.with([&](std::vector<PendingApproval>& pending) {
        prune_pending_approvals(pending, now);
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const PendingApproval& entry = pending[i];
            if (entry.client_id != request.client.id || entry.request_key != request.request_key) continue;
            if (!entry.decision) return Pass::waiting;
            if (entry.decision->allowed) return Pass::allowed;
            remove_pending_approval_at(pending, i);
            return Pass::declined;
        }
        // Used, cleared or pruned since this call registered it.
        if (registered) return Pass::gone;
        // The cool-down lock is taken while the pending lock is held, so any code taking both must
        // take them in this order. The cool-down applies only to new registrations, not to
        // requests already pending.
        auto cooldown = hub.decline_cooldowns.with([&](const std::map<std::string, MonotonicInstant>& cooldowns) {
            auto found = cooldowns.find(request.client.id);
            return found == cooldowns.end() ? std::optional<MonotonicInstant>{} : found->second;
        });
        if (cooldown && *cooldown > now) return Pass::cooling_down;
        auto undecided = std::count_if(pending.begin(), pending.end(), [&](const PendingApproval& entry) {
            return entry.client_id == request.client.id && !entry.decision;
        });
        if (static_cast<std::size_t>(undecided) > kMaxUndecided) return Pass::too_many;
        pending.push_back(new_pending_approval(request, now));
        return Pass::registered;
    });
}

}  // namespace

// The request is taken by value so it lives in the coroutine frame across every suspension.
asio::awaitable<Result<ApprovalOutcome>> wait_for_approval(ApprovalRequest request,
                                                           HubState& hub, WaitClock clock) {
    if (request.setting == "never") co_return fail(request.tool == "ask_best" ? kAskBestOff : kAskingOff);
    // A private hold forces a wait even when the setting is "always". Otherwise the client's
    // pending approvals are cleared and the request goes ahead at once.
    if (request.setting == "always" && !request.private_hold) {
        clear_client_approvals(hub, request.client.id);
        co_return ApprovalOutcome::always;
    }
    MonotonicInstant deadline = clock.now() + hub.approval_wait;
    bool registered = false;
    for (bool first = true;; first = false) {
        MonotonicInstant now = clock.now();
        switch (look_up(hub, request, now, registered)) {
            case Pass::allowed:
                co_return ApprovalOutcome::allowed;
            case Pass::declined:
                co_return fail(Error::Kind::declined, kDeclinedText);
            case Pass::waiting:
                // Only on the first pass, when an identical request was already waiting, is the
                // deadline cut to five seconds, so a repeated call returns quickly.
                if (first) deadline = std::min(deadline, now + kRepeatWait);
                break;
            case Pass::gone:
                co_return ApprovalOutcome::not_decided;
            case Pass::cooling_down:
                co_return fail(kCoolingDown);
            case Pass::too_many:
                co_return fail(kTooMany);
            case Pass::registered: {
                registered = true;
                // Told with no hub lock held.
                if (auto changed = hub.approvals_changed.get()) (*changed)();
                break;
            }
        }
        // The deadline is checked after each pass, so there is always at least one pass. On
        // not_decided the entry is left pending for a later call.
        if (clock.now() >= deadline) co_return ApprovalOutcome::not_decided;
        co_await clock.sleep(kPoll);
    }
}

// Only entries already allowed match; a waiting or declined entry of the same key is left alone.
bool consume_approval(HubState& hub, std::string_view client_id, std::string_view request_key,
                      MonotonicInstant now) {
    return hub.pending_approvals.with([&](std::vector<PendingApproval>& pending) {
        prune_pending_approvals(pending, now);
        auto allowed = std::find_if(pending.begin(), pending.end(), [&](const PendingApproval& entry) {
            return entry.client_id == client_id && entry.request_key == request_key && entry.decision &&
                   entry.decision->allowed;
        });
        if (allowed == pending.end()) return false;
        pending.erase(allowed);
        return true;
    });
}

}  // namespace norl
