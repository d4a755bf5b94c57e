/*
 * Stores one reported attempt. record_attempt takes the control lock, checks the learning
 * generation, and opens the ledger in a deferred transaction. store_attempt then loads the
 * attempt's decision and checks that it matches, applies the weight rules in adjusted, and
 * validates the result. When an earlier copy with the same id exists, it either keeps that copy or
 * replaces it. The earlier copy's cell evidence is taken back out before the new copy's evidence
 * is added. The commit is the last step, so any earlier failure returns before anything is
 * committed.
 */
#include "model_gateway/automode/record_attempt.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "core/digest.h"
#include "model_gateway/automode/ledger_evidence.h"
#include "model_gateway/automode/ledger_records.h"
#include "model_gateway/automode/route_ledger.h"

namespace norl {
namespace {

// An absent text passes; a present one must be a digest text.
bool is_optional_digest(const std::optional<std::string>& text) { return !text || is_sha256_hex(*text); }

// An absent value passes; a present one must be finite and at least zero, so NaN and the
// infinities fail.
bool is_non_negative(const std::optional<double>& value) { return !value || (std::isfinite(*value) && *value >= 0); }

// The month must be 1 to 12; is_calendar_day checks that before it calls here. A year divisible by
// 100 but not by 400 is not a leap year.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The caller has already checked that every char is a digit; at most four digits are read, so the
// value cannot overflow.
int digits_value(std::string_view digits) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

// costKnown follows costKind: true exactly when the cost is known.
void settle_cost_known(Ops& ops) { ops.cost_known = ops.cost_kind == CostKind::known; }

// The rules every stored copy follows, whatever the reporter sent.
Attempt adjusted(Attempt attempt, const Decision& decision) {
    // The caps only lower a weight. For example, an agent report of 0.8 is stored as 0.25, while
    // 0.1 stays 0.1.
    if (attempt.source == EvidenceSource::migrated) attempt.weight = std::min(attempt.weight, 0.5);
    if (attempt.source == EvidenceSource::agent) attempt.weight = std::min(attempt.weight, 0.25);
    // Practice runs, decisions marked unsure and attempts whose identity was not observed are
    // still stored, but they count for nothing: the outcome becomes unknown and the weight 0.
    if (attempt.practice.value || decision.facets.unsure || !attempt.identity_observed.value) {
        attempt.outcome = Outcome::unknown;
        attempt.weight = 0;
    }
    // A report that only says costKnown gets the known kind; settle_cost_known then makes
    // costKnown match the kind. An included kind, for example, turns costKnown off.
    if (!attempt.ops.cost_kind && attempt.ops.cost_known) attempt.ops.cost_kind = CostKind::known;
    settle_cost_known(attempt.ops);
    return attempt;
}

// Label, outcome, weight, ops and check are not compared, so only these may differ between reports
// for one attempt id.
bool same_identity(const Attempt& a, const Attempt& b) {
    return a.decision_id == b.decision_id && a.arm_id == b.arm_id && a.account_id == b.account_id && a.day == b.day &&
           a.project_key == b.project_key && a.practice == b.practice && a.identity_observed == b.identity_observed &&
           a.output_digest == b.output_digest && a.source == b.source;
}

// A stronger label wins; with the same label, a known outcome over an unknown one.
bool replaces(const Attempt& newer, const Attempt& earlier) {
    // A lower label value counts as stronger. With equal labels, only an unknown outcome followed
    // by a known one replaces; one known outcome never replaces another.
    if (newer.label != earlier.label) return newer.label < earlier.label;
    return earlier.outcome == Outcome::unknown && newer.outcome != Outcome::unknown;
}

// Measurements the newer report lacks are taken from the earlier one.
void fill_ops(Ops& ops, const Ops& earlier) {
    // A value already present in the newer report is kept even when the earlier report held a
    // different one.
    auto fill = [](auto& value, const auto& from) {
        if (!value) value = from;
    };
    fill(ops.first_token_ms, earlier.first_token_ms);
    fill(ops.total_ms, earlier.total_ms);
    fill(ops.tokens_in, earlier.tokens_in);
    fill(ops.tokens_out, earlier.tokens_out);
    fill(ops.tok_per_sec, earlier.tok_per_sec);
    fill(ops.cost_usd, earlier.cost_usd);
    fill(ops.plan_share, earlier.plan_share);
    // The cost kind is filled before settle_cost_known, so costKnown follows the merged kind.
    fill(ops.cost_kind, earlier.cost_kind);
    fill(ops.error_kind, earlier.error_kind);
    settle_cost_known(ops);
    // These flags stick: once either report set one, the stored copy keeps it.
    ops.limit_hit = ops.limit_hit || earlier.limit_hit;
    ops.memory_stop = ops.memory_stop || earlier.memory_stop;
}

// No row gives an empty optional rather than an error.
Result<std::optional<std::string>> select_payload(SqliteDb& db, std::string_view sql, const std::string& id) {
    SqliteStatement row = TRY(db.prepare(sql));
    TRY(row.bind(id));
    if (!TRY(row.step())) return std::nullopt;
    return row.column_text(0);
}

// A decision that is missing or unreadable fails the attempt; an attempt is never stored without
// its decision row.
Result<Decision> load_decision(SqliteDb& db, const std::string& decision_id) {
    auto payload = or_ledger_failure(select_payload(db, "SELECT payload FROM decisions WHERE id=?", decision_id));
    if (!payload || !*payload) return std::unexpected(ledger_failure());
    return or_ledger_failure(decision_from_json(**payload));
}

// The stored copy of an attempt id, if there is one.
Result<std::optional<Attempt>> load_attempt(SqliteDb& db, const std::string& attempt_id) {
    // A missing row here is not a failure: it means this is the first report for the id.
    auto payload = TRY(or_ledger_failure(select_payload(db, "SELECT payload FROM attempts WHERE id=?", attempt_id)));
    if (!payload) return std::nullopt;
    return TRY(or_ledger_failure(attempt_from_json(*payload)));
}

Result<void> store_attempt(SqliteDb& db, const Attempt& attempt) {
    auto decision = TRY(load_decision(db, attempt.decision_id));
    // The attempt must name the same arm and account as its decision.
    if (attempt.arm_id != decision.arm_id || attempt.account_id != decision.account_id) {
        return fail(std::string(kAttemptMismatchText));
    }
    Attempt stored = adjusted(attempt, decision);
    // Validation runs on the adjusted copy, so the weight has already been capped.
    TRY(validate_attempt(stored));
    if (std::optional<Attempt> earlier = TRY(load_attempt(db, stored.attempt_id))) {
        if (!same_identity(*earlier, stored)) return fail(std::string(kAttemptIdentityText));
        // A weaker or equal report returns success and writes nothing.
        if (!replaces(stored, *earlier)) return {};
        fill_ops(stored.ops, earlier->ops);
        // This second validation is needed because the merged ops combine two reports. An included
        // cost kind from one report and a nonzero cost from the other would fail it.
        TRY(validate_attempt(stored));
        // The earlier copy's evidence is subtracted before its row goes, so the cells count each
        // attempt id once.
        TRY(or_ledger_failure(add_cell_evidence(db, decision, *earlier, -1)));
        TRY(or_ledger_failure(db.run("DELETE FROM attempts WHERE id=?", stored.attempt_id)));
    }
    // The values follow the attempts columns: id, decision_id, day, task, arm_id, payload. The
    // task is taken from the decision.
    TRY(or_ledger_failure(db.run("INSERT INTO attempts VALUES(?,?,?,?,?,?)", stored.attempt_id, stored.decision_id,
                                 stored.day, enum_name(decision.task_type), stored.arm_id,
                                 write_attempt_json(stored))));
    TRY(or_ledger_failure(add_cell_evidence(db, decision, stored, +1)));
    // Reviewer verdicts are settled last, after the cells hold the stored copy's evidence.
    return or_ledger_failure(settle_reviewer_verdicts(db, stored));
}

}  // namespace

bool is_calendar_day(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    // The eight positions that are not the two dashes.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    int year = digits_value(text.substr(0, 4));
    int month = digits_value(text.substr(5, 2));
    int day = digits_value(text.substr(8, 2));
    return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

Result<void> validate_attempt(const Attempt& attempt) {
    const Ops& ops = attempt.ops;
    // Beyond the ranges, an included cost may not carry a nonzero cost. A check or escalation
    // label with a known outcome also needs a check.
    bool valid =
        is_sha256_hex(attempt.attempt_id) && is_sha256_hex(attempt.decision_id) && is_sha256_hex(attempt.arm_id) &&
        is_sha256_hex(attempt.account_id) && is_calendar_day(attempt.day) && is_optional_digest(attempt.project_key) &&
        is_optional_digest(attempt.output_digest) && is_optional_digest(attempt.escalated_to) &&
        std::isfinite(attempt.weight) && attempt.weight >= 0 && attempt.weight <= 1 &&
        is_non_negative(ops.tok_per_sec) && is_non_negative(ops.cost_usd) && is_non_negative(ops.plan_share) &&
        (!ops.plan_share || *ops.plan_share <= 1) &&
        !(ops.cost_kind == CostKind::included && ops.cost_usd && *ops.cost_usd != 0) &&
        !((attempt.label == EvidenceLabel::check || attempt.label == EvidenceLabel::escalation) &&
          attempt.outcome != Outcome::unknown && !attempt.check);
    if (!valid) return fail(std::string(kInvalidAttemptText));
    return {};
}

Result<void> record_attempt(ControlEntry& control, std::uint64_t ask_time_generation, const Attempt& attempt) {
    std::lock_guard held(control.lock());
    // A stale ask-time generation is refused before the ledger is opened.
    TRY(check_learning_generation(control.control(), ask_time_generation));
    SqliteDb db = TRY(open_route_ledger(control.data_dir()));
    // A deferred transaction takes the write lock only at the first write.
    SqliteTransaction transaction = TRY(or_ledger_failure(SqliteTransaction::begin(db, "BEGIN DEFERRED")));
    TRY(store_attempt(db, attempt));
    // Commit is the only step after store_attempt, so an early return from store_attempt leaves
    // nothing committed.
    return or_ledger_failure(transaction.commit());
}

}  // namespace norl
