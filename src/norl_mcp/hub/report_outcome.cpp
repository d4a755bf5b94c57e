/*
 * Handles report_outcome. report_outcome_tool looks up the client by its token on the blocking
 * executor. report_client_outcome then parses the arguments and, under the pending-decisions lock,
 * finds the decision and checks that it was issued to this client's digest and is still pending. A
 * decision that already has an outcome goes to repeated_report. Otherwise first_report writes one
 * agent attempt to the routing ledger, and only after that write marks the entry's outcome. That
 * outcome field is what stops a second write.
 */
#include "norl_mcp/hub/report_outcome.h"

#include <string>

#include "core/digest.h"
#include "core/time_text.h"
#include "model_gateway/automode/ledger_attempt.h"
#include "model_gateway/automode/ledger_control.h"
#include "model_gateway/automode/record_attempt.h"
#include "model_gateway/automode/record_decision.h"
#include "norl_mcp/approved_clients.h"
#include "norl_mcp/async_tasks.h"

namespace norl {
namespace {

constexpr const char* kNotApproved = "This client is no longer approved.";
constexpr const char* kBadReport = "Use decisionId, a supported check, and a boolean passed.";
constexpr const char* kNotIssued = "Use a decisionId Norl issued to this client within the last hour.";
constexpr const char* kAlreadyReported = "An outcome was already reported for this decision.";
constexpr const char* kForgotten = "This decision was forgotten.";
constexpr const char* kInvalidOutcome = "Invalid agent outcome.";

// An agent's word on its own check counts little next to a person's.
constexpr double kAgentWeight = 0.1;

// The reply states the same weight that is written into the attempt.
Json recorded_reply() { return {{"status", "recorded"}, {"source", "agent"}, {"weight", kAgentWeight}}; }

// The attempt of a first report, left to the ledger's own reader to check.
Json agent_attempt_value(const Decision& decision, const Report& report, std::uint64_t now) {
    // An agent report carries no timing, token or cost figures, so every ops field is null or
    // false.
    Json ops = {{"firstTokenMs", nullptr}, {"totalMs", nullptr},   {"tokensIn", nullptr},
                {"tokensOut", nullptr},    {"tokPerSec", nullptr}, {"costUsd", nullptr},
                {"costKnown", false},      {"limitHit", false},    {"errorKind", nullptr},
                {"memoryStop", false}};
    // The id is a hash of the decision id with ":agent" appended, so each decision maps to exactly
    // one agent attempt id. The day is the first ten characters of the UTC text for `now`.
    return {{"attemptId", sha256_hex(decision.decision_id + ":agent")},
            {"decisionId", decision.decision_id},
            {"armId", decision.arm_id},
            {"accountId", decision.account_id},
            {"day", utc_text_from_unix(now).substr(0, 10)},
            {"projectKey", nullptr},
            {"source", enum_name(EvidenceSource::agent)},
            {"outcome", enum_name(report.passed ? Outcome::pass : Outcome::fail)},
            {"label", enum_name(EvidenceLabel::check)},
            {"check", enum_name(report.check)},
            {"weight", kAgentWeight},
            {"escalatedTo", nullptr},
            {"outputDigest", nullptr},
            {"identityObserved", true},
            {"ops", std::move(ops)}};
}

// The decision's one outcome is in: the same report is answered as recorded
// while its learning generation is still the current one.
ToolOutcome repeated_report(const PendingDecision& entry, const ReportedOutcome& reported, ControlEntry& control) {
    // The same decision reported with a different check or a different passed value is refused.
    if (*entry.outcome != reported) return fail(kAlreadyReported);
    // A changed learning generation means the decision was forgotten after it was issued; a
    // failure to read the generation is returned by TRY.
    if (TRY(learning_generation(control)) != entry.generation) return fail(kForgotten);
    return recorded_reply();
}

// A failed write leaves the slot empty, so a corrected report may follow.
ToolOutcome first_report(PendingDecision& entry, const Report& report, ControlEntry& control, std::uint64_t now) {
    // The ledger's own parser checks the built value; if it rejects it, nothing is written.
    auto attempt = attempt_from_value(agent_attempt_value(entry.decision, report, now));
    if (!attempt) return fail(kInvalidOutcome);
    // The write comes before the outcome is set. If the write fails, TRY returns early and the
    // slot stays empty.
    TRY(record_attempt(control, entry.generation, *attempt));
    entry.outcome = ReportedOutcome{report.check, report.passed};
    return recorded_reply();
}

}  // namespace

ToolOutcome report_client_outcome(HubState& hub, const std::filesystem::path& data_dir, std::string_view client_id,
                                  const Json& arguments, const UnixClock& now) {
    // Bad arguments are refused before the ledger is opened or the lock is taken.
    auto report = report_from_value(arguments);
    if (!report) return fail(kBadReport);
    std::shared_ptr<ControlEntry> control = route_ledger_control(data_dir);
    // Held through the write, so two reports on one decision cannot both be
    // recorded.
    return hub.pending_decisions.with([&](PendingDecisions& pending) -> ToolOutcome {
        // The time is read under the lock, so the one-hour check and the day written use the same
        // instant.
        std::uint64_t at = now();
        auto found = pending.find(report->decision_id);
        // Decisions are matched by a hash of the client id, so another client's decision id gets
        // the same answer as an unknown id or an expired one.
        if (found == pending.end() || found->second.client_digest != sha256_hex(client_id) ||
            !decision_still_pending(found->second, at)) {
            return fail(kNotIssued);
        }
        PendingDecision& entry = found->second;
        if (entry.outcome) return repeated_report(entry, ReportedOutcome{report->check, report->passed}, *control);
        return first_report(entry, *report, *control, at);
    });
}

boost::asio::awaitable<ToolOutcome> report_outcome_tool(ToolCall call) {
    // The lambda takes ownership of the state, arguments and token so it can run on the blocking
    // executor.
    auto report = [state = std::move(call.state), arguments = std::move(call.arguments),
                   token = std::move(call.token)]() -> ToolOutcome {
        // The token is looked up on every call, so a client that is no longer approved is refused
        // before any argument is read.
        std::optional<Client> client = find_client_by_token(state.data_dir, token);
        if (!client) return fail(kNotApproved);
        return report_client_outcome(*state.hub, state.data_dir, client->id, arguments, now_unix_seconds);
    };
    co_return co_await run_blocking(call.blocking, std::move(report));
}

}  // namespace norl
