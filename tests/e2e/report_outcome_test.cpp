// report_outcome through the real program in host mode with the routing
// ledger switched on: what it refuses before anything is written.
#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/json.h"
#include "mcp_tool_session.h"

namespace norl {
namespace {

constexpr const char* kBadReport = "Use decisionId, a supported check, and a boolean passed.";
constexpr const char* kNotIssued = "Use a decisionId Norl issued to this client within the last hour.";

const std::map<std::string, std::string> kLedgerOn = {
    {"QM_NORL_ASK_BEST", "1"}, {"QM_AUTOMODE", "1"}, {"QM_NORL_DECISION_CORE", "1"}, {"QM_ROUTE_LEDGER", "1"}};

using ReportOutcomeTool = testing::McpToolSession;

TEST_F(ReportOutcomeTool, RefusesReportsItCannotRecordAndWritesNothing) {
    start(kLedgerOn);
    const std::string unknown = sha256_hex("never issued");
    struct Case {
        Json arguments;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {{{"decisionId", unknown}, {"check", "lint"}, {"passed", true}}, kBadReport},
        {{{"decisionId", unknown}, {"check", "tests"}}, kBadReport},
        {{{"decisionId", unknown}, {"check", "tests"}, {"passed", "yes"}}, kBadReport},
        {{{"decisionId", unknown}, {"check", "tests"}, {"passed", true}, {"note", "x"}}, "Unknown tool argument."},
        {{{"decisionId", unknown}, {"check", "build"}, {"passed", false}}, kNotIssued},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal("report_outcome", c.arguments), c.refusal) << dump_compact(c.arguments);
    EXPECT_FALSE(testing::fs::exists(dir_ / "route-ledger.sqlite"));
}

}  // namespace
}  // namespace norl
