#pragma once
// What an attempt teaches the ledger: weighted counts in the evidence cells
// of its task, size, arm, scope and epoch, and the settlement of a reviewer's
// earlier verdict on the same answer. Both run inside the caller's
// transaction and never commit by themselves.
#include "core/result.h"
#include "model_gateway/automode/ledger_attempt.h"
#include "model_gateway/automode/ledger_records.h"
#include "model_gateway/automode/sqlite_db.h"

namespace norl {

// Adds (sign +1) or takes out again (sign -1) exactly the share of one
// stored attempt; an attempt with an unknown outcome has none.
Result<void> add_cell_evidence(SqliteDb& db, const Decision& decision, const Attempt& attempt, int sign);

// Settles the reviewer verdict on the attempt's answer against a check or a
// person's report. Stronger evidence may settle it again, correcting the
// agreement without judging the verdict twice.
Result<void> settle_reviewer_verdicts(SqliteDb& db, const Attempt& attempt);

}  // namespace norl
