#pragma once
// The decision and the attempts that the crash test's writer records.
#include <string>

#include "core/digest.h"
#include "model_gateway/automode/ledger_attempt.h"
#include "model_gateway/automode/ledger_records.h"

namespace norl {

inline Decision crash_sample_decision() {
    Decision decision;
    decision.decision_id = std::string(64, 'd');
    decision.task_type = TaskType::writing;
    decision.facets.size = Size::m;
    decision.arm_id = std::string(64, 'a');
    decision.epoch = 1;
    decision.account_id = std::string(64, 'c');
    return decision;
}

inline Attempt crash_sample_attempt(long number) {
    Decision decision = crash_sample_decision();
    Attempt attempt;
    attempt.attempt_id = sha256_hex(std::to_string(number));
    attempt.decision_id = decision.decision_id;
    attempt.arm_id = decision.arm_id;
    attempt.account_id = decision.account_id;
    attempt.day = "2099-01-01";  // ahead of the clock: kept by the retention
    attempt.source = EvidenceSource::person;
    attempt.outcome = Outcome::pass;
    attempt.label = EvidenceLabel::person;
    attempt.weight = 1;
    return attempt;
}

}  // namespace norl
