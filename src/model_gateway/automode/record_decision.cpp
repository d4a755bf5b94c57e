/*
 * Records routing decisions. record_decision first prunes expired entries from the pending map and
 * caps its size, then computes the arm id as a digest of the arm identity text. It takes the
 * control lock twice: the first section registers the arm and reads its epoch, and the second
 * writes the decision row. The decision JSON is built and parsed between the two sections, outside
 * the lock. Only after the row is written does the decision go into the pending map under its id.
 */
#include "model_gateway/automode/record_decision.h"

#include <mutex>
#include <optional>
#include <utility>

#include "core/digest.h"
#include "model_gateway/automode/route_ledger.h"
#include "model_gateway/automode/sqlite_db.h"

namespace norl {
namespace {

constexpr std::size_t kMaxArmIdBytes = 256;

void prune_pending(PendingDecisions& pending, std::uint64_t now) {
    // Entries timed after now are removed as well, since decision_still_pending is false for them.
    std::erase_if(pending, [now](const auto& entry) { return !decision_still_pending(entry.second, now); });
}

Result<void> check_arm(const ArmIdentity& arm) {
    // Only cloud arms may leave out the file identity.
    if (arm.location != ArmLocation::cloud && !arm.file_identity) {
        return fail("A local arm needs an exact file identity.");
    }
    if (!is_sha256_hex(arm.slot) || arm.id.empty() || arm.id.size() > kMaxArmIdBytes ||
        (arm.file_identity && !is_sha256_hex(arm.file_identity->sha256))) {
        return fail("Invalid arm identity.");
    }
    return {};
}

struct SlotArm {
    std::string arm_id;
    std::uint32_t epoch = 0;
};

// A failed look-up is a failure, not an empty slot: taking it for one would
// start the slot's epochs over at 1.
Result<std::optional<SlotArm>> arm_for_slot(SqliteDb& db, const std::string& slot) {
    SqliteStatement row = TRY(db.prepare("SELECT arm_id,epoch FROM arms WHERE slot=?"));
    TRY(row.bind(slot));
    if (!TRY(row.step())) return std::nullopt;
    // The epoch column is read as a 64-bit integer and narrowed to 32 bits.
    return SlotArm{row.column_text(0), static_cast<std::uint32_t>(row.column_int64(1))};
}

// Registers the arm in its slot and returns its epoch there. A slot that
// already holds this arm is left as it is: rewriting the same row would cost
// a commit on every ask.
Result<std::uint32_t> register_arm(const std::filesystem::path& data_dir, const std::string& slot,
                                   const std::string& arm_id) {
    SqliteDb db = TRY(open_route_ledger(data_dir));
    std::optional<SlotArm> current = TRY(or_ledger_failure(arm_for_slot(db, slot)));
    // Re-registering the arm a slot already holds returns that slot's stored epoch.
    if (current && current->arm_id == arm_id) return current->epoch;
    // Each slot has a single row. For example, if arm A holds epoch 3 and arm B takes the slot, B
    // gets epoch 4. A returning later gets 5, not 3.
    std::uint32_t epoch = current ? current->epoch + 1 : 1;
    TRY(or_ledger_failure(db.run("INSERT OR REPLACE INTO arms VALUES(?,?,?)", slot, arm_id, epoch)));
    return epoch;
}

Json assembled_decision(const DecisionRequest& request, const std::string& arm_id, std::uint32_t epoch) {
    // The same client, time and token always give the same decision id. For example, client "c",
    // time 100 and token "t" give "mcp:c:100:t".
    std::string token_text =
        "mcp:" + request.client_id + ":" + std::to_string(request.at) + ":" + request.request_token;
    // The facets come from the task type alone: needsWeb for research, tools and effects for act.
    // The size is always m and hasImage is always false.
    bool research = request.task_type == TaskType::research;
    bool act = request.task_type == TaskType::act;
    return Json{
        {"decisionId", sha256_hex(token_text)},
        {"at", request.at},
        {"caller", enum_name(Caller::mcp_local)},
        {"taskType", enum_name(request.task_type)},
        {"facets",
         {{"private", request.is_private},
          {"hasImage", false},
          {"needsWeb", research},
          {"needsTools", act},
          {"hasEffects", act},
          {"size", enum_name(Size::m)}}},
        {"typeSource", enum_name(request.task_type_declared ? TypeSource::declared : TypeSource::rules)},
        {"armId", arm_id},
        {"epoch", epoch},
        {"accountId", sha256_hex(request.account)},
        {"tier", enum_name(Tier::guess)},
        {"confidence", nullptr},
    };
}

// Writes the decision row, or finds the same decision already there.
Result<void> write_decision(SqliteDb& db, const Decision& decision) {
    SqliteStatement registered = TRY(or_ledger_failure(db.prepare("SELECT COUNT(*) FROM arms WHERE arm_id=? AND epoch=?")));
    TRY(or_ledger_failure(registered.bind(decision.arm_id, decision.epoch)));
    // COUNT(*) always returns a row, so no row at all is a ledger failure.
    if (!TRY(or_ledger_failure(registered.step()))) return std::unexpected(ledger_failure());
    // If another arm took the slot between the two lock sections, this arm and epoch pair no
    // longer exists and the decision is refused.
    if (registered.column_int64(0) == 0) return fail("The observed arm is not registered.");

    SqliteStatement stored = TRY(or_ledger_failure(db.prepare("SELECT payload FROM decisions WHERE id=?")));
    TRY(or_ledger_failure(stored.bind(decision.decision_id)));
    // An existing row is compared on arm, epoch, account, task and facets; its time is not
    // compared. A match succeeds without writing.
    if (TRY(or_ledger_failure(stored.step()))) {
        Decision earlier = TRY(or_ledger_failure(decision_from_json(stored.column_text(0))));
        bool same = earlier.arm_id == decision.arm_id && earlier.epoch == decision.epoch &&
                    earlier.account_id == decision.account_id && earlier.task_type == decision.task_type &&
                    facets_json_text(earlier.facets) == facets_json_text(decision.facets);
        if (!same) return fail("Decision identity cannot change.");
        return {};
    }
    // SQLite turns the Unix time into the day column as YYYY-MM-DD.
    return or_ledger_failure(db.run("INSERT INTO decisions VALUES(?,date(?,'unixepoch'),?,?)", decision.decision_id,
                                    static_cast<std::int64_t>(decision.at), enum_name(decision.task_type),
                                    write_decision_json(decision)));
}

}  // namespace

bool decision_still_pending(const PendingDecision& entry, std::uint64_t now) {
    // Checking at <= now first keeps the unsigned subtraction from wrapping. For example, with at
    // 1000, now 4599 is still pending and now 4600 is not.
    return entry.at <= now && now - entry.at < kPendingDecisionSeconds;
}

std::string arm_identity_text(const ArmIdentity& arm) {
    // The element order is part of the digest, so changing it would give every arm a new id.
    OrderedJson text = OrderedJson::array({to_json_value(arm.location), to_json_value(arm.surface), arm.id,
                                           to_json_value(arm.model), to_json_value(arm.file_identity)});
    return dump_compact(text);
}

Result<std::string> record_decision(PendingDecisions& pending, ControlEntry& control,
                                    std::uint64_t ask_time_generation, const DecisionRequest& request) {
    // The request time serves as now, so the size check counts only live entries.
    prune_pending(pending, request.at);
    if (pending.size() >= kMaxPendingDecisions) {
        return fail("Too many outstanding agent decisions.");
    }
    std::string arm_id = sha256_hex(arm_identity_text(request.arm));
    std::uint32_t epoch = 0;
    {
        std::lock_guard held(control.lock());
        TRY(check_learning_generation(control.control(), ask_time_generation));
        TRY(check_arm(request.arm));
        // register_arm writes on its own connection, with no transaction around it.
        epoch = TRY(register_arm(control.data_dir(), request.arm.slot, arm_id));
    }
    auto decision = decision_from_json_value(assembled_decision(request, arm_id, epoch));
    if (!decision) return fail("Invalid agent decision.");
    {
        std::lock_guard held(control.lock());
        // The lock was released in between, so the generation is checked again. A change refuses
        // here, but the arm registration already made stays.
        TRY(check_learning_generation(control.control(), ask_time_generation));
        if (!is_sha256_hex(decision->decision_id) || !is_sha256_hex(decision->arm_id) ||
            !is_sha256_hex(decision->account_id)) {
            return fail("Invalid decision identity.");
        }
        SqliteDb db = TRY(open_route_ledger(control.data_dir()));
        TRY(write_decision(db, *decision));
    }
    // A repeated decision id overwrites its pending entry, which clears any outcome already
    // recorded for it.
    pending[decision->decision_id] =
        PendingDecision{sha256_hex(request.client_id), *decision, std::nullopt, ask_time_generation, request.at};
    return decision->decision_id;
}

}  // namespace norl
