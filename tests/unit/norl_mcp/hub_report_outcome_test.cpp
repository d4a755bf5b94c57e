/*
 * Checks report_client_outcome, which lets a client report whether a routed decision's check
 * passed. decide records a decision in HubState's pending map and the route ledger, and report
 * sends arguments with a clock set some seconds after kNow. rows reads back the ledger's attempts
 * and cells. The tests show that malformed arguments are refused first and only the deciding
 * client can report within the hour. A report stores one low-weight agent attempt per decision,
 * and a failed write leaves the decision open for a later report.
 */
#include "norl_mcp/hub/report_outcome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/digest.h"
#include "core/time_text.h"
#include "model_gateway/automode/route_ledger.h"
#include "shown.h"
#include "temp_dir.h"

namespace norl {
namespace {

using testing::TempDir;
using testing::shown;

// Recent enough for the ledger's 30-day retention of decisions.
const std::uint64_t kNow = now_unix_seconds();
// The reply both for a stored report and for an identical repeat.
constexpr const char* kRecorded = R"({"source":"agent","status":"recorded","weight":0.1})";
constexpr const char* kNotIssued = "Use a decisionId Norl issued to this client within the last hour.";
constexpr const char* kAlreadyReported = "An outcome was already reported for this decision.";
constexpr const char* kBadReport = "Use decisionId, a supported check, and a boolean passed.";

// Defaults to a passing tests check.
Json report_of(const std::string& decision_id, const char* check = "tests", bool passed = true) {
    return {{"decisionId", decision_id}, {"check", check}, {"passed", passed}};
}

class ReportOutcome : public ::testing::Test {
protected:
    // A decision recorded for the client the way ask_best records it.
    std::string decide(const std::string& client_id, const std::string& request_token = "t1") {
        // Only the client id and request token vary between calls; arm, account and task are the
        // same for every decision.
        DecisionRequest request{.client_id = client_id,
                                .at = kNow,
                                .request_token = request_token,
                                .arm = ArmIdentity{.slot = std::string(64, '5'),
                                                   .location = ArmLocation::local,
                                                   .surface = ArmSurface::local_engine,
                                                   .id = "tiny",
                                                   .file_identity = FileIdentity{std::string(64, '6'), "llama",
                                                                                 "0.5.0", 4096}},
                                .account = "local-engine",
                                .task_type = TaskType::code_change};
        auto id = hub_.pending_decisions.with([&](PendingDecisions& pending) {
            return record_decision(pending, *route_ledger_control(dir_.path()), 0, request);
        });
        // A failed record marks the test failed but still returns "", so the calling test goes on.
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or("");
    }

    // The clock returns kNow plus seconds_later, so a test can place the report anywhere relative
    // to the decision, even before it.
    std::string report(const std::string& client_id, const Json& arguments, std::int64_t seconds_later = 0) {
        return shown(report_client_outcome(hub_, dir_.path(), client_id, arguments,
                                           [seconds_later] { return kNow + seconds_later; }));
    }

    PendingDecision pending(const std::string& id) {
        // Returns a copy of the entry; at() throws if the id is not pending.
        return hub_.pending_decisions.with([&](PendingDecisions& map) { return map.at(id); });
    }

    // Every attempts row and cells row, one per line.
    std::string rows(std::string_view sql = "SELECT id || ' ' || payload FROM attempts UNION ALL "
                                            "SELECT task || ' ' || arm_id || ' ' || check_wins || ' ' || "
                                            "check_seen || ' ' || soft_wins || ' ' || soft_seen FROM cells") {
        // Each row's first column becomes one line ending in a line feed, and nothing comes back
        // when no row matches.
        auto db = open_route_ledger(dir_.path());
        auto statement = db->prepare(sql);
        std::string text;
        while (statement && *statement->step()) text += statement->column_text(0) + "\n";
        return text;
    }

    TempDir dir_;
    HubState hub_;
};

// The attempt's id is the digest of the decision id plus ":agent", and its day is the UTC date of
// the report time. Its account is the digest of "local-engine" and its weight 0.1. The code-change
// cell gains 0.1 of soft evidence and no check evidence. The same report again replies as recorded
// but writes nothing.
TEST_F(ReportOutcome, AFirstReportIsStoredAsLowWeightAgentEvidenceAndItsRepeatWritesNothing) {
    std::string id = decide("c1");
    ASSERT_EQ(report("c1", report_of(id, "end-state", true), 10), kRecorded);

    const Decision decision = pending(id).decision;
    // SQLite's date() gives the UTC day of the report time, and pop_back drops the line feed rows
    // adds.
    std::string day = rows("SELECT date(" + std::to_string(kNow + 10) + ",'unixepoch')");
    day.pop_back();
    std::string attempt_id = sha256_hex(id + ":agent");
    EXPECT_EQ(rows(),
              attempt_id + R"( {"attemptId":")" + attempt_id + R"(","decisionId":")" + id + R"(","armId":")" +
                  decision.arm_id + R"(","accountId":")" + sha256_hex("local-engine") + R"(","day":")" + day +
                  R"(","projectKey":null,"source":"agent","outcome":"pass","label":"check","check":"end-state",)"
                  R"("weight":0.1,"escalatedTo":null,"outputDigest":null,"ops":{"firstTokenMs":null,"totalMs":null,)"
                  R"("tokensIn":null,"tokensOut":null,"tokPerSec":null,"costUsd":null,"costKnown":false,)"
                  R"("costKind":null,"planShare":null,"limitHit":false,"errorKind":null,"memoryStop":false},)"
                  R"("practice":false,"identityObserved":true,"comparisonBlind":null})"
                  "\ncode-change " + decision.arm_id + " 0.0 0.0 0.1 0.1\n");
    EXPECT_EQ(pending(id).outcome, (ReportedOutcome{CheckKind::end_state, true}));

    std::string before = rows();
    EXPECT_EQ(report("c1", report_of(id, "end-state", true), 20), kRecorded);
    EXPECT_EQ(rows(), before);
}

// The window is half-open: 0 and 3599 seconds after the decision pass, while 3600 and a clock one
// second before it do not. Client ids must match exactly, so c10 and C1 are refused. Each case
// decides anew with its own token.
TEST_F(ReportOutcome, OnlyTheAskingClientWithinTheHour) {
    struct Case {
        const char* client;
        std::int64_t seconds_later;
        const char* expected;
    };
    const Case cases[] = {
        {"c1", 0, kRecorded},     {"c1", 3599, kRecorded},  {"c1", 3600, kNotIssued},
        {"c1", -1, kNotIssued},  // a clock set back before the decision
        {"c10", 5, kNotIssued},   {"C1", 5, kNotIssued},
    };
    int token = 0;
    for (const Case& c : cases) {
        std::string id = decide("c1", "t" + std::to_string(++token));
        EXPECT_EQ(report(c.client, report_of(id), c.seconds_later), c.expected)
            << c.client << " after " << c.seconds_later << " s";
    }
    // An id this process never issued (after a restart, say), or another form of one.
    std::string id = decide("c1");
    EXPECT_EQ(report("c1", report_of(sha256_hex("elsewhere"))), kNotIssued);
    std::string upper = id;
    // Ids are matched case-sensitively, so an upper-cased copy is not found.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(report("c1", report_of(upper)), kNotIssued);
}

// Once an outcome is stored, a report with another result or another check is refused and the
// ledger is left unchanged. Only an identical repeat is answered as recorded.
TEST_F(ReportOutcome, ADecisionTakesOneOutcome) {
    std::string id = decide("c1");
    ASSERT_EQ(report("c1", report_of(id, "tests", true)), kRecorded);
    std::string stored = rows();
    EXPECT_EQ(report("c1", report_of(id, "tests", false)), kAlreadyReported);
    EXPECT_EQ(report("c1", report_of(id, "build", true)), kAlreadyReported);
    EXPECT_EQ(rows(), stored);
}

// Unsupported or differently cased checks, a missing or non-boolean passed, a non-string id and
// any extra key share one refusal. check may also be an object, and {"run": null} is accepted.
TEST_F(ReportOutcome, ArgumentsThatDoNotReadAsAReportAreRefusedFirst) {
    std::string id = decide("c1");
    const Json cases[] = {
        report_of(id, "lint"),
        report_of(id, "Tests"),
        {{"decisionId", id}, {"check", "tests"}},
        {{"decisionId", id}, {"check", "tests"}, {"passed", "true"}},
        {{"decisionId", 7}, {"check", "tests"}, {"passed", true}},
        {{"decisionId", id}, {"check", "tests"}, {"passed", true}, {"note", "x"}},
    };
    for (const Json& arguments : cases) {
        EXPECT_EQ(report("c1", arguments), kBadReport) << dump_compact(arguments);
        // Even for a client that has no decision at all.
        EXPECT_EQ(report("c2", arguments), kBadReport) << dump_compact(arguments);
    }
    EXPECT_EQ(report("c1", {{"decisionId", id}, {"check", {{"run", nullptr}}}, {"passed", false}}), kRecorded);
}

// Moving the stored entry's generation to 1 makes the repeat read as forgotten rather than
// recorded.
TEST_F(ReportOutcome, ARepeatFromAnotherLearningGenerationIsForgotten) {
    std::string id = decide("c1");
    ASSERT_EQ(report("c1", report_of(id)), kRecorded);
    hub_.pending_decisions.with([&](PendingDecisions& map) { map.at(id).generation = 1; });
    EXPECT_EQ(report("c1", report_of(id)), "This decision was forgotten.");
}

// A control file marked blocked stops the write, and the outcome stays empty. Once an outcome is
// already set, the reply becomes "Learning is off." instead.
TEST_F(ReportOutcome, WhileLearningIsBlockedNothingIsRecorded) {
    std::ofstream(dir_.path() / "route-ledger-control.json") << R"({"blocked":true,"generation":0,"migrated":false})";
    PendingDecision entry{.client_digest = sha256_hex("c1"), .at = kNow};
    entry.decision.decision_id = sha256_hex("d1");
    hub_.pending_decisions.with([&](PendingDecisions& map) { map[entry.decision.decision_id] = entry; });
    EXPECT_EQ(report("c1", report_of(entry.decision.decision_id)), "Learning changed. This evidence was not saved.");
    EXPECT_FALSE(pending(entry.decision.decision_id).outcome);

    hub_.pending_decisions.with(
        [&](PendingDecisions& map) { map.at(entry.decision.decision_id).outcome = ReportedOutcome{CheckKind::tests, true}; });
    EXPECT_EQ(report("c1", report_of(entry.decision.decision_id)), "Learning is off.");
}

// A changed account id makes the ledger reject the attempt, leaving outcome empty and no attempt
// row. Restoring it lets the next report write exactly one attempt.
TEST_F(ReportOutcome, AFailedWriteLeavesTheSlotEmptyForALaterReport) {
    std::string id = decide("c1");
    std::string account = pending(id).decision.account_id;
    hub_.pending_decisions.with([&](PendingDecisions& map) { map.at(id).decision.account_id = sha256_hex("other"); });
    EXPECT_EQ(report("c1", report_of(id)), "Attempt does not match its decision.");
    EXPECT_FALSE(pending(id).outcome);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM attempts"), "0\n");

    hub_.pending_decisions.with([&](PendingDecisions& map) { map.at(id).decision.account_id = account; });
    EXPECT_EQ(report("c1", report_of(id)), kRecorded);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM attempts"), "1\n");
}

}  // namespace
}  // namespace norl
