/*
 * Turns one stored attempt into ledger sums. add_cell_evidence makes sure a cell row exists for
 * the global scope and, when it differs, for the attempt's project scope. It then adds weighted
 * seen and win counts to the column pair chosen from the attempt's source and label. Calling it
 * again with sign -1 takes out exactly the same amounts. settle_reviewer_verdicts finds a
 * reviewer's verdict on the same attempt id and moves that reviewer's trust counts when stronger
 * evidence arrives.
 */
#include "model_gateway/automode/ledger_evidence.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model_gateway/automode/route_ledger.h"

namespace norl {
namespace {

// The kind of evidence whose sums an attempt feeds.
std::string_view cell_prefix(const Attempt& attempt) {
    // Evidence from an agent always counts as soft, whatever its label, and an escalation counts
    // as a check.
    if (attempt.source == EvidenceSource::agent) return "soft";
    switch (attempt.label) {
        case EvidenceLabel::check:
        case EvidenceLabel::escalation:
            return "check";
        case EvidenceLabel::person:
            return "person";
        case EvidenceLabel::review:
            return "review";
        case EvidenceLabel::soft:
            return "soft";
    }
    // Reached only for a value outside the enumeration.
    return "soft";
}

// The prefix names the column pair: "check" gives check_wins and check_seen. MAX keeps last_day
// from moving backwards.
std::string cell_update(std::string_view prefix) {
    std::string p(prefix);
    return "UPDATE cells SET " + p + "_wins=" + p + "_wins+?, " + p + "_seen=" + p +
           "_seen+?,last_day=MAX(last_day,?) WHERE task=? AND size=? AND arm_id=? AND scope=? AND epoch=?";
}

// 1 for a check, 2 for a person's report: smaller is stronger.
int settling_rank(const Attempt& attempt) { return static_cast<int>(attempt.label) + 1; }

// A reviewer's stored verdict on one attempt, read before it is settled again.
struct Verdict {
    std::string reviewer;
    bool says_pass = false;
    std::optional<std::int64_t> settled;     // 1 agreed, 0 not; none until settled
    std::optional<std::int64_t> final_rank;  // rank of the evidence that settled it
};

Result<std::optional<Verdict>> read_verdict(SqliteDb& db, const std::string& attempt_id) {
    SqliteStatement row =
        TRY(db.prepare("SELECT reviewer,verdict,settled,final_rank FROM reviewer_verdicts WHERE attempt_id=?"));
    TRY(row.bind(attempt_id));
    // No row means nobody reviewed this attempt, and there is nothing to settle.
    if (!TRY(row.step())) return std::nullopt;
    // Only the exact text "pass" counts as a pass verdict.
    Verdict verdict{.reviewer = row.column_text(0), .says_pass = row.column_text(1) == "pass"};
    if (!row.column_is_null(2)) verdict.settled = row.column_int64(2);
    if (!row.column_is_null(3)) verdict.final_rank = row.column_int64(3);
    return verdict;
}

}  // namespace

Result<void> add_cell_evidence(SqliteDb& db, const Decision& decision, const Attempt& attempt, int sign) {
    if (attempt.outcome == Outcome::unknown) return {};
    // With weight 0.5 and sign -1, seen is -0.5, and wins is -0.5 for a pass or 0 otherwise.
    double seen = sign * attempt.weight;
    double wins = attempt.outcome == Outcome::pass ? seen : 0;
    std::vector<std::string> scopes{"global"};
    // A project key spelled "global" is not counted twice in the same scope.
    if (attempt.project_key && *attempt.project_key != "global") scopes.push_back(*attempt.project_key);
    std::string task(enum_name(decision.task_type));
    std::string size = cell_size_text(decision.facets.size);
    std::string update = cell_update(cell_prefix(attempt));
    for (const std::string& scope : scopes) {
        // The row is created on first use so that the UPDATE below has a row to change; the UPDATE
        // on an existing row leaves the insert a no-op.
        TRY(db.run("INSERT OR IGNORE INTO cells(task,size,arm_id,scope,epoch,last_day) VALUES(?,?,?,?,?,?)", task,
                   size, attempt.arm_id, scope, decision.epoch, attempt.day));
        TRY(db.run(update, wins, seen, attempt.day, task, size, attempt.arm_id, scope, decision.epoch));
    }
    return {};
}

Result<void> settle_reviewer_verdicts(SqliteDb& db, const Attempt& attempt) {
    bool strong = attempt.label == EvidenceLabel::check || attempt.label == EvidenceLabel::person;
    // Only a check or a person's report with a known outcome, an observed identity and no practice
    // flag can settle a verdict.
    if (!strong || attempt.outcome == Outcome::unknown || !attempt.identity_observed.value || attempt.practice.value) {
        return {};
    }
    std::optional<Verdict> verdict = TRY(read_verdict(db, attempt.attempt_id));
    int rank = settling_rank(attempt);
    // A verdict already settled by equal or stronger evidence stays as it is. A check (rank 1) may
    // resettle after a person's report (rank 2), but not the other way round.
    if (!verdict || (verdict->final_rank && *verdict->final_rank <= rank)) return {};
    std::int64_t agreed = verdict->says_pass == (attempt.outcome == Outcome::pass) ? 1 : 0;
    TRY(db.run("INSERT OR IGNORE INTO reviewer_trust VALUES(?,0,0)", verdict->reviewer));
    // Subtracting the earlier settled value replaces the old agreement instead of adding to it.
    // For example, a verdict first settled as 1 and now as 0 adds -1 to agreed and 0 to judged,
    // while a first settlement adds 1 to judged.
    TRY(db.run("UPDATE reviewer_trust SET agreed=agreed+?,judged=judged+? WHERE arm_id=?",
               agreed - verdict->settled.value_or(0), verdict->settled ? 0 : 1, verdict->reviewer));
    return db.run("UPDATE reviewer_verdicts SET settled=?,final_rank=? WHERE attempt_id=?", agreed, rank,
                  attempt.attempt_id);
}

}  // namespace norl
