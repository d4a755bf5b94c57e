#pragma once
// Records which arm (answering AI) a routing decision went to: first the arm
// is registered in its slot (a new arm in a slot starts the slot's next
// epoch), then the decision row is written, each step on its own connection
// under the data directory's control lock; the decision is then remembered
// as pending until an outcome is reported for it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "model_gateway/automode/ledger_control.h"
#include "model_gateway/automode/ledger_enums.h"
#include "model_gateway/automode/ledger_records.h"

namespace norl {

enum class ArmLocation : std::uint8_t { local, paired, cloud };
enum class ArmSurface : std::uint8_t { local_engine, claude_code, codex, api, acp, web, other };

template <>
struct EnumNames<ArmLocation> : LedgerNames {
    static constexpr std::array<std::string_view, 3> kList{"local", "paired", "cloud"};
};
template <>
struct EnumNames<ArmSurface> : LedgerNames {
    static constexpr std::array<std::string_view, 7> kList{"local-engine", "claude-code", "codex", "api",
                                                           "acp",          "web",         "other"};
};

// The exact identity of a local model file and the runtime that serves it.
struct FileIdentity {
    std::string sha256;
    std::string runtime;
    std::string runtime_version;
    std::uint32_t ctx_bucket = 0;
};

template <RecordOf<FileIdentity> R, class Visit>
void visit_fields(R& identity, Visit&& visit) {
    visit("sha256", identity.sha256, Presence::required);
    visit("runtime", identity.runtime, Presence::required);
    visit("runtimeVersion", identity.runtime_version, Presence::required);
    visit("ctxBucket", identity.ctx_bucket, Presence::required);
}

struct ArmIdentity {
    std::string slot;  // a digest text chosen by the caller
    ArmLocation location = ArmLocation::local;
    ArmSurface surface = ArmSurface::local_engine;
    std::string id;  // 1 to 256 bytes
    std::optional<std::string> model;
    std::optional<FileIdentity> file_identity;  // required unless the arm is in the cloud
};

// The compact JSON array whose digest is the arm id.
std::string arm_identity_text(const ArmIdentity& arm);

// The one outcome an agent may report for a decision.
struct ReportedOutcome {
    CheckKind check = CheckKind::tests;
    bool passed = false;

    bool operator==(const ReportedOutcome&) const = default;
};

// A recorded decision waiting, for an hour, for its reported outcome.
struct PendingDecision {
    std::string client_digest;  // digest of the asking client's id
    Decision decision;
    std::optional<ReportedOutcome> outcome;  // empty until an outcome is recorded
    std::uint64_t generation = 0;            // the learning generation at ask time
    std::uint64_t at = 0;                    // Unix seconds
};

// Pending decisions by decision id. The hub state keeps them behind one lock,
// which its holder takes before the control entry's lock: around
// record_decision when asking, around the check and the write when an
// outcome is reported.
using PendingDecisions = std::map<std::string, PendingDecision>;

struct DecisionRequest {
    std::string client_id;
    std::uint64_t at = 0;  // decision time, Unix seconds; also "now" for pruning
    std::string request_token;
    ArmIdentity arm;
    std::string account;
    TaskType task_type = TaskType::quick_chat;
    bool is_private = false;
    bool task_type_declared = false;
};

inline constexpr std::size_t kMaxPendingDecisions = 512;
inline constexpr std::uint64_t kPendingDecisionSeconds = 3600;

// Made 0 to 3599 s before now; a time after now is not pending.
bool decision_still_pending(const PendingDecision& entry, std::uint64_t now);

// The new decision id, or one refusal sentence.
Result<std::string> record_decision(PendingDecisions& pending, ControlEntry& control,
                                    std::uint64_t ask_time_generation, const DecisionRequest& request);

}  // namespace norl
