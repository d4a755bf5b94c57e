#pragma once
// The consent step that the asking tools share: the user's approval of one
// request, then, once it is given, the caller's approval as the clients file
// says now, the asking lock and the one-time consent used up, in this order,
// so that a busy refusal leaves the one-time consent for the next call.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/permits.h"
#include "norl_mcp/hub/approval_wait.h"
#include "norl_mcp/hub/wait_clock.h"
#include "norl_mcp/tool_dispatch.h"

namespace norl {

struct Consent {
    Permits::Permit asking;  // the asking lock, held until the reply is built; dropping the call frees it
    bool always = false;     // the client's setting allows every request; else the user allowed this one once
};

// The consent, or none when the wait ended before the user decided. A
// refusal when the setting is "never", the user declined (logged in the
// recent requests as "Declined"), the client is cooling down or has too
// many undecided requests, was revoked while waiting, another call holds the
// asking lock or the one-time consent was already used.
boost::asio::awaitable<Result<std::optional<Consent>>> take_consent(ApprovalRequest request,
                                                                    const ToolCall& call,
                                                                    WaitClock clock);

// The reply of a call whose request waits for the user: its status, this
// message and how long the request stays open. The tool adds what it would
// do.
Json needs_approval_reply(std::string message);

}  // namespace norl
