// report_outcome through the real program in host mode with the routing
// ledger switched on: what it refuses before anything is written, and the
// one attempt it records for a decision that ask_best made.
#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/json.h"
#include "mcp_tool_session.h"
#include "model_gateway/automode/sqlite_db.h"

namespace norl {
namespace {

// Refusal for a report whose shape is wrong; the cases below reach it with an unsupported check
// ("lint"), a missing "passed" and a "passed" that is a string rather than a boolean.
constexpr const char* kBadReport = "Use decisionId, a supported check, and a boolean passed.";
// Refusal for a well-formed report whose decisionId the program did not issue; shape checks run
// first, so only a report that passes them gets this text.
constexpr const char* kNotIssued = "Use a decisionId Norl issued to this client within the last hour.";

// Compact answer to an accepted report; an identical repeat of the same report gets this same
// text, so it cannot tell a first write from a repeat.
constexpr const char* kRecorded = R"({"source":"agent","status":"recorded","weight":0.1})";

// Switches on ask_best, automode, the decision core and the route ledger, so that a ledger file
// would be created if anything were written.
const std::map<std::string, std::string> kLedgerOn = {
    {"QM_NORL_ASK_BEST", "1"}, {"QM_AUTOMODE", "1"}, {"QM_NORL_DECISION_CORE", "1"}, {"QM_ROUTE_LEDGER", "1"}};

// Builds on the MCP tool session fixture for dir_, start, answer and refusal, and adds readers of
// the ledger database.
class ReportOutcomeTool : public testing::McpToolSession {
protected:
    // One text a row, in the order the query gives them.
    std::string rows(const std::string& sql) {
        // Opens a new connection on each call, so it sees whatever the program has committed up to
        // that moment.
        auto db = SqliteDb::open(dir_ / "route-ledger.sqlite", 5000);
        EXPECT_TRUE(db);
        auto statement = db->prepare(sql);
        EXPECT_TRUE(statement) << sql;
        std::string text;
        while (statement && *statement->step()) text += statement->column_text(0) + "\n";
        return text;
    }
    std::string ledger() {
        // Snapshot of all attempts rows followed by all cells rows, compared whole before and
        // after the repeated reports.
        return rows("SELECT id||' '||decision_id||' '||day||' '||task||' '||arm_id||' '||payload FROM attempts") +
               rows("SELECT task||' '||size||' '||arm_id||' '||scope||' '||epoch||' '||check_wins||' '||check_seen||"
                    "' '||person_wins||' '||person_seen||' '||soft_wins||' '||soft_seen||' '||last_day||' '||"
                    "review_wins||' '||review_seen FROM cells");
    }
};

TEST_F(ReportOutcomeTool, RefusesReportsItCannotRecordAndWritesNothing) {
    start(kLedgerOn);
    // A well-formed id that was never issued, so the last case passes the shape checks and reaches
    // the issuance check.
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
    // Even with the ledger switched on, no refused report creates the database file.
    EXPECT_FALSE(testing::fs::exists(dir_ / "route-ledger.sqlite"));
}

TEST_F(ReportOutcomeTool, AReportOnAnAskBestAnswerIsRecordedOnce) {
    // One client whose token matches the session's and whose ask_best is set to always.
    testing::write_file(dir_ / "norl-mcp.json", std::string(R"({"enabled":true,"clients":[{"id":"c1","name":"Agent","token":")") +
                                           testing::kToken + R"(","ask_best":"always"}]})");
    install({"m1"});
    // The decision names the exact model file, so the library row carries its digest.
    auto library = read_library(dir_.path());
    ASSERT_TRUE(library.has_value());
    // The digest is taken from the actual bytes of m1.gguf and stored in the library row before
    // the program starts.
    library->models[0].sha256 = sha256_hex(testing::read_file(dir_ / "m1.gguf"));
    ASSERT_TRUE(write_library(dir_.path(), *library).has_value());
    // A small context keeps the answer short.
    std::map<std::string, std::string> env = kLedgerOn;
    // Passed to the program as QM_RUNTIME_CTX.
    env["QM_RUNTIME_CTX"] = "128";
    start(env);
    Json answered = answer("ask_best", {{"question", "Say hello"}, {"taskType", "code-change"}});
    ASSERT_EQ(answered["status"], "answered") << dump_compact(answered);
    ASSERT_TRUE(answered["decisionId"].is_string()) << dump_compact(answered);
    const std::string id = answered["decisionId"];

    EXPECT_EQ(dump_compact(answer("report_outcome", {{"decisionId", id}, {"check", "tests"}, {"passed", true}})),
              kRecorded);
    // The attempt carries the decision's arm and account, and the day of the report.
    std::string arm_id = rows("SELECT json_extract(payload,'$.armId') FROM decisions");
    // rows() ends every row with a newline; pop_back removes it so the value can be spliced into
    // other text.
    arm_id.pop_back();
    std::string day = rows("SELECT day FROM attempts");
    day.pop_back();
    // The query yields "1\n" when the report's day is the same as the decision's day or one day
    // after it, so a report sent just after midnight still passes.
    EXPECT_EQ(rows("SELECT julianday('" + day + "')-julianday(day) IN (0,1) FROM decisions"), "1\n");
    // The attempt id is derived from the decision id and the source "agent", so a decision can
    // have only one agent attempt.
    const std::string attempt_id = sha256_hex(id + ":agent");
    const std::string stored = ledger();
    // One attempts row, then one cells row: task code-change, size "m", scope global, epoch 1, and
    // the 0.1-weight pass counted only in soft_wins and soft_seen, with every other counter at
    // 0.0.
    EXPECT_EQ(stored,
              attempt_id + " " + id + " " + day + " code-change " + arm_id + R"( {"attemptId":")" + attempt_id +
                  R"(","decisionId":")" + id + R"(","armId":")" + arm_id + R"(","accountId":")" +
                  sha256_hex("local-engine") + R"(","day":")" + day +
                  R"(","projectKey":null,"source":"agent","outcome":"pass","label":"check","check":"tests",)"
                  R"("weight":0.1,"escalatedTo":null,"outputDigest":null,"ops":{"firstTokenMs":null,"totalMs":null,)"
                  R"("tokensIn":null,"tokensOut":null,"tokPerSec":null,"costUsd":null,"costKnown":false,)"
                  R"("costKind":null,"planShare":null,"limitHit":false,"errorKind":null,"memoryStop":false},)"
                  R"("practice":false,"identityObserved":true,"comparisonBlind":null})"
                  "\ncode-change \"m\" " + arm_id + " global 1 0.0 0.0 0.0 0.0 0.1 0.1 " + day + " 0.0 0.0\n");

    // The same report again is answered alike and writes nothing; another is refused.
    EXPECT_EQ(dump_compact(answer("report_outcome", {{"decisionId", id}, {"check", "tests"}, {"passed", true}})),
              kRecorded);
    // A report that contradicts the recorded one is refused rather than overwriting it.
    EXPECT_EQ(refusal("report_outcome", {{"decisionId", id}, {"check", "tests"}, {"passed", false}}),
              "An outcome was already reported for this decision.");
    // Neither the repeat nor the refusal changed a single row.
    EXPECT_EQ(ledger(), stored);
}

}  // namespace
}  // namespace norl

