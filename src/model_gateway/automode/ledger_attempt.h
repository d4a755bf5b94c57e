#pragma once
// A reported outcome as the ledger stores it (`Attempt`, with its run
// measurements `Ops`), and the arguments an agent reports it with (`Report`).
// Written compact with every key in its listed order, absent values as null;
// read back strictly (no unknown, repeated or missing required key; whole
// numbers in range; enumerations by their exact spelling).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "model_gateway/automode/ledger_enums.h"

namespace norl {

// A flag that a stored record may leave out or give as null; both mean kDefault.
template <bool kDefault>
struct DefaultedFlag {
    bool value = kDefault;

    bool operator==(const DefaultedFlag&) const = default;
};

template <bool kDefault>
bool read_json_value(const Json& json, DefaultedFlag<kDefault>& out, std::string& trail) {
    if (json.is_null()) {
        out.value = kDefault;
        return true;
    }
    return read_json_value(json, out.value, trail);
}

template <bool kDefault>
OrderedJson to_json_value(DefaultedFlag<kDefault> flag) {
    return flag.value;
}

// Measurements of one run: milliseconds, tokens, tokens per second, dollars.
struct Ops {
    std::optional<std::uint64_t> first_token_ms;
    std::optional<std::uint64_t> total_ms;
    std::optional<std::uint64_t> tokens_in;
    std::optional<std::uint64_t> tokens_out;
    std::optional<double> tok_per_sec;
    std::optional<double> cost_usd;
    bool cost_known = false;
    std::optional<CostKind> cost_kind;
    std::optional<double> plan_share;
    bool limit_hit = false;
    std::optional<ErrorKind> error_kind;
    bool memory_stop = false;

    bool operator==(const Ops&) const = default;
};

template <RecordOf<Ops> R, class Visit>
void visit_fields(R& ops, Visit&& visit) {
    visit("firstTokenMs", ops.first_token_ms, Presence::optional);
    visit("totalMs", ops.total_ms, Presence::optional);
    visit("tokensIn", ops.tokens_in, Presence::optional);
    visit("tokensOut", ops.tokens_out, Presence::optional);
    visit("tokPerSec", ops.tok_per_sec, Presence::optional);
    visit("costUsd", ops.cost_usd, Presence::optional);
    visit("costKnown", ops.cost_known, Presence::required);
    visit("costKind", ops.cost_kind, Presence::optional);
    visit("planShare", ops.plan_share, Presence::optional);
    visit("limitHit", ops.limit_hit, Presence::required);
    visit("errorKind", ops.error_kind, Presence::optional);
    visit("memoryStop", ops.memory_stop, Presence::required);
}

struct Attempt {
    std::string attempt_id;
    std::string decision_id;
    std::string arm_id;
    std::string account_id;
    std::string day;  // YYYY-MM-DD
    std::optional<std::string> project_key;
    EvidenceSource source = EvidenceSource::person;
    Outcome outcome = Outcome::unknown;
    EvidenceLabel label = EvidenceLabel::check;
    std::optional<CheckKind> check;
    double weight = 0;
    std::optional<std::string> escalated_to;
    std::optional<std::string> output_digest;
    Ops ops;
    DefaultedFlag<false> practice;
    DefaultedFlag<true> identity_observed;
    std::optional<bool> comparison_blind;

    bool operator==(const Attempt&) const = default;
};

template <RecordOf<Attempt> R, class Visit>
void visit_fields(R& attempt, Visit&& visit) {
    visit("attemptId", attempt.attempt_id, Presence::required);
    visit("decisionId", attempt.decision_id, Presence::required);
    visit("armId", attempt.arm_id, Presence::required);
    visit("accountId", attempt.account_id, Presence::required);
    visit("day", attempt.day, Presence::required);
    visit("projectKey", attempt.project_key, Presence::optional);
    visit("source", attempt.source, Presence::required);
    visit("outcome", attempt.outcome, Presence::required);
    visit("label", attempt.label, Presence::required);
    visit("check", attempt.check, Presence::optional);
    visit("weight", attempt.weight, Presence::required);
    visit("escalatedTo", attempt.escalated_to, Presence::optional);
    visit("outputDigest", attempt.output_digest, Presence::optional);
    visit("ops", attempt.ops, Presence::required);
    visit("practice", attempt.practice, Presence::optional);
    visit("identityObserved", attempt.identity_observed, Presence::optional);
    visit("comparisonBlind", attempt.comparison_blind, Presence::optional);
}

// The arguments of a reported outcome.
struct Report {
    std::string decision_id;
    CheckKind check = CheckKind::tests;
    bool passed = false;

    bool operator==(const Report&) const = default;
};

template <RecordOf<Report> R, class Visit>
void visit_fields(R& report, Visit&& visit) {
    visit("decisionId", report.decision_id, Presence::required);
    visit("check", report.check, Presence::required);
    visit("passed", report.passed, Presence::required);
}

bool read_json_value(const Json& value, Ops& out, std::string& trail);
bool read_json_value(const Json& value, Attempt& out, std::string& trail);
bool read_json_value(const Json& value, Report& out, std::string& trail);

// Compact, every key written; floating-point values in the ledger's form.
std::string write_attempt_json(const Attempt& attempt);

// A stored payload: one JSON value, white space around it allowed. The error
// names the key and what was expected; it is meant for the caller only.
Result<Attempt> attempt_from_json(std::string_view text);
// The same rules on a value that is already parsed.
Result<Attempt> attempt_from_value(const Json& value);
// The arguments value of a reported outcome: exactly its three keys (or a
// list of the three values).
Result<Report> report_from_value(const Json& value);

}  // namespace norl
