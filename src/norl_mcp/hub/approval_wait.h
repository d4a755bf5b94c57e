#pragma once
// The wait for the user's consent to one request. The request is registered
// in the hub state, where the desktop application decides it, and polled
// until it is decided or the wait runs out.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norl_mcp/approved_clients.h"
#include "norl_mcp/hub/ai_entries.h"
#include "norl_mcp/hub/hub_state.h"
#include "norl_mcp/hub/wait_clock.h"
#include "norl_mcp/tool_dispatch.h"

namespace norl {

struct ApprovalRequest {
    std::optional<std::string> target;   // shown with the request
    std::optional<std::string> setting;  // the client's setting for this tool
    bool private_hold = false;           // a private question that is to leave this computer
    Client client;
    std::string tool;
    std::string question;
    std::vector<AiEntry> ais;
    std::string request_key;
};

// The texts of a request's consent that the asking tools share.
inline constexpr const char* kDeclinedText = "The user declined this request in Norl.";
inline constexpr const char* kApprovalUsedText = "That approval was already used. Call again to ask the user.";
inline constexpr const char* kAllowedOnceText = "The user allowed this request once in Norl.";
// How the message of a waiting reply begins when a private question is to
// leave this computer; the tool adds what the agent is to do.
inline constexpr std::string_view kPrivateHoldText =
    "This question looks private, so Norl keeps it on this computer unless the user taps Allow once in Norl.";
// What the provenance of an answered request says of the question.
inline constexpr const char* kQuestionSentText = "Exactly as given, with no added instructions.";

enum class ApprovalOutcome {
    allowed,      // the user allowed this request once
    always,       // the client's setting allows every request
    not_decided,  // the wait ended first; the request may still be pending
};

// A refusal when the setting is "never", the user declined (of kind
// `declined`), the client is in its decline cool-down or already has three
// undecided requests.
boost::asio::awaitable<Result<ApprovalOutcome>> wait_for_approval(ApprovalRequest request,
                                                                  HubState& hub, WaitClock clock);

// Uses up the user's one-time consent: removes the first allowed entry of
// this client and request key, after pruning at `now`. False when there is
// none (already used, or pruned).
bool consume_approval(HubState& hub, std::string_view client_id, std::string_view request_key,
                      MonotonicInstant now);

}  // namespace norl
