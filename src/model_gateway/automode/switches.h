#pragma once
// The three switches of the automode features. The narrower two can be on
// only while automode itself is on.
namespace norl {

// QM_AUTOMODE "0" or "1", else the release flag automode; fixed at first use.
bool automode_enabled();
// Read on every call: true only while automode is on and QM_NORL_DECISION_CORE
// holds exactly "1".
bool decision_core_enabled();
// Read on every call: true only while automode is on and QM_ROUTE_LEDGER
// holds exactly "1".
bool route_ledger_enabled();

}  // namespace norl
