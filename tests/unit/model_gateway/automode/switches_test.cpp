/*
 * Tests the three environment switches, each in a fresh process so that a value cached by one case
 * cannot leak into the next. read_switches packs automode, decision core and route ledger into
 * bits 0, 1 and 2. The table shows that only exactly "0" or "1" counts, and that with automode off
 * both narrower switches read as off. It also shows that automode is fixed at its first read while
 * the route ledger switch follows later changes to the environment.
 */
#include "model_gateway/automode/switches.h"

#include <gtest/gtest.h>

#include "fresh_process.h"

namespace norl {
namespace {

using testing::in_fresh_process;

// An unset value removes the variable in the child process rather than setting it empty.
const std::optional<std::string> kUnset;

// Bit 0: automode, bit 1: decision core, bit 2: route ledger.
int read_switches() {
    return (automode_enabled() ? 1 : 0) | (decision_core_enabled() ? 2 : 0) | (route_ledger_enabled() ? 4 : 0);
}

TEST(AutomodeSwitches, EnvironmentTable) {
    struct Case {
        std::optional<std::string> automode, decision_core, route_ledger;
        int expected;
    };
    const Case cases[] = {
        {kUnset, kUnset, kUnset, 1},  // the release flag turns automode on
        {"0", "1", "1", 0},           // automode off silences both narrower switches
        {"1", "1", "1", 7},
        {"yes", kUnset, kUnset, 1},   // not "0" or "1": the release flag decides
        {"", "1", kUnset, 3},
        {kUnset, "1", kUnset, 3},     // decision core without the ledger
        {kUnset, kUnset, "1", 5},
        {kUnset, "true", "0", 1},
        {kUnset, "01", kUnset, 1},
        {kUnset, " 1", kUnset, 1},
        {kUnset, "11", kUnset, 1},
    };
    for (const Case& c : cases) {
        // A fresh process starts without automode's first-use value, so each case reads the
        // environment it sets.
        int switches = in_fresh_process({{"QM_AUTOMODE", c.automode},
                                         {"QM_NORL_DECISION_CORE", c.decision_core},
                                         {"QM_ROUTE_LEDGER", c.route_ledger}},
                                        read_switches);
        EXPECT_EQ(switches, c.expected) << "QM_AUTOMODE=" << c.automode.value_or("(unset)")
                                        << " QM_NORL_DECISION_CORE=" << c.decision_core.value_or("(unset)")
                                        << " QM_ROUTE_LEDGER=" << c.route_ledger.value_or("(unset)");
    }
}

TEST(AutomodeSwitches, AutomodeIsFixedAtFirstUseTheOthersFollowTheEnvironment) {
    int switches = in_fresh_process(
        {{"QM_AUTOMODE", "1"}, {"QM_NORL_DECISION_CORE", kUnset}, {"QM_ROUTE_LEDGER", kUnset}}, [] {
            int before = read_switches();  // 1
            ::setenv("QM_AUTOMODE", "0", 1);
            ::setenv("QM_ROUTE_LEDGER", "1", 1);
            // After the setenv calls automode stays on and the ledger switch turns on, giving 5;
            // 255 marks a wrong first reading.
            return before == 1 ? read_switches() : 255;
        });
    EXPECT_EQ(switches, 5);
}

}  // namespace
}  // namespace norl
