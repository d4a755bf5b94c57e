/*
 * take_consent runs the shared consent sequence as a coroutine: it waits for the user's decision,
 * then rechecks the caller, takes the asking lock and uses up a one-time approval, returning the
 * Consent that holds the lock. needs_approval_reply is the reply for a request that is still
 * waiting.
 */
#include "norl_mcp/hub/consent.h"

#include <utility>

#include "norl_mcp/approved_clients.h"
#include "norl_mcp/hub/hub_state.h"
#include "norl_mcp/hub/recent_request_log.h"

namespace norl {

boost::asio::awaitable<Result<std::optional<Consent>>> take_consent(ApprovalRequest request,
                                                                    const ToolCall& call,
                                                                    WaitClock clock) {
    HubState& hub = *call.state.hub;
    // Client, key, tool and AIs are copied first because the request is moved into the wait.
    const Client client = request.client;
    const std::string key = request.request_key;
    const std::string tool = request.tool;
    const std::vector<AiEntry> ais = request.ais;
    auto approval = co_await wait_for_approval(std::move(request), hub, clock);
    if (!approval) {
        if (approval.error().kind == Error::Kind::declined) log_recent_request(hub, client.name, tool, ais, "Declined");
        co_return std::unexpected(std::move(approval).error());
    }
    // A wait that ended undecided gives none, not an error.
    if (*approval == ApprovalOutcome::not_decided) co_return std::nullopt;

    if (!co_await caller_still_approved(call)) co_return fail(kRevokedWhileWaiting);
    std::optional<Permits::Permit> asking = Permits::try_take(hub.asking_lock);
    if (!asking) co_return fail(kAlreadyAskingText);
    const bool always = *approval == ApprovalOutcome::always;
    // An "always" setting consumes nothing; a one-time approval fails here if another call already
    // used it.
    if (!always && !consume_approval(hub, client.id, key, clock.now())) co_return fail(kApprovalUsedText);
    co_return Consent{.asking = std::move(*asking), .always = always};
}

Json needs_approval_reply(std::string message) {
    return {{"status", "needs_approval"},
            {"message", std::move(message)},
            {"approval_expires_in_seconds", kApprovalLifetime.count()}};
}

}  // namespace norl
