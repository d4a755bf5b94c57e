/*
 * Automode is read once and cached; the two narrower switches are re-read on every call and need
 * automode on.
 */
#include "model_gateway/automode/switches.h"

#include "release_flags.h"

namespace norl {

bool automode_enabled() {
    static const bool enabled = flag_with_override("QM_AUTOMODE", "automode");
    return enabled;
}

// Only an override equal to true turns the switch on; anything else leaves it off.
bool decision_core_enabled() { return automode_enabled() && flag_override("QM_NORL_DECISION_CORE") == true; }

bool route_ledger_enabled() { return automode_enabled() && flag_override("QM_ROUTE_LEDGER") == true; }

}  // namespace norl
