#pragma once
// Stores a reported outcome of a recorded decision: checked against its
// decision, weighed by fixed rules, kept as the strongest report per attempt
// id, and counted in the evidence cells, all in one transaction under the
// data directory's control lock (so either all of it is saved or nothing).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "model_gateway/automode/ledger_attempt.h"
#include "model_gateway/automode/ledger_control.h"
#include "model_gateway/automode/sqlite_db.h"

namespace norl {

inline constexpr std::string_view kInvalidAttemptText = "Invalid attempt evidence.";
inline constexpr std::string_view kAttemptMismatchText = "Attempt does not match its decision.";
inline constexpr std::string_view kAttemptIdentityText = "Attempt identity cannot change.";

// A weaker or equal report for an attempt id already stored succeeds and
// changes nothing.
Result<void> record_attempt(ControlEntry& control, std::uint64_t ask_time_generation, const Attempt& attempt);

// Ids are digest texts, the day a real calendar day, weights and costs in range.
Result<void> validate_attempt(const Attempt& attempt);

// True for YYYY-MM-DD naming a day of the Gregorian calendar.
bool is_calendar_day(std::string_view text);

}  // namespace norl
