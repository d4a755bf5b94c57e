/*
 * Tests validate_attempt and record_attempt against a route ledger kept in a temporary directory.
 * Each fixture test first stores the sample decision as a row whose payload is that decision's
 * JSON. Attempts are then recorded through the directory's control entry with a generation number.
 * The tests read back, with plain SQL, the stored attempt payload, the cells row of summed wins
 * and seen for each evidence kind, and the reviewer verdict and trust rows. The cases cover which
 * fields make evidence invalid, how the stored weight and outcome follow the source and the
 * decision, when a later report replaces an earlier one, and which refusals leave the ledger as it
 * was.
 */
#include "model_gateway/automode/record_attempt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_gateway/automode/ledger_records.h"
#include "model_gateway/automode/route_ledger.h"
#include "shown.h"
#include "temp_dir.h"

namespace norl {
namespace {

using testing::TempDir;
using testing::shown;

// Fixed 64-character lowercase ids; validate_attempt refuses ids that differ in length or case, as
// the "capital id" and "short account" cases show.
const std::string kArm(64, 'a');
const std::string kAccount(64, 'c');
const std::string kDecisionId(64, 'd');
const std::string kAttemptId(64, 'e');
const std::string kProject(64, 'f');
const std::string kReviewer(64, '9');

// unsure goes into the facets so a case can show what an unsure decision does to the stored
// outcome. Task tests, size m, kArm and epoch 3 are exactly what cell() filters on.
Decision sample_decision(bool unsure = false) {
    Decision decision;
    decision.decision_id = kDecisionId;
    decision.at = 1700000000;
    decision.task_type = TaskType::tests;
    decision.facets = Facets{.size = Size::m, .unsure = unsure};
    decision.arm_id = kArm;
    decision.epoch = 3;
    decision.account_id = kAccount;
    return decision;
}

// Days lie ahead of any clock the tests run on, so the 90-day retention keeps them.
Attempt attempt_of(EvidenceLabel label, Outcome outcome, double weight = 1, std::string day = "2099-03-07") {
    Attempt attempt;
    attempt.attempt_id = kAttemptId;
    attempt.decision_id = kDecisionId;
    attempt.arm_id = kArm;
    attempt.account_id = kAccount;
    attempt.day = std::move(day);
    attempt.source = EvidenceSource::person;
    attempt.label = label;
    attempt.outcome = outcome;
    attempt.weight = weight;
    // Check and escalation labels get a check kind, since a check pass without one is refused by
    // validate_attempt.
    if (label == EvidenceLabel::check || label == EvidenceLabel::escalation) attempt.check = CheckKind::tests;
    return attempt;
}

// Each test gets its own directory, a control entry made for it, and the sample decision already
// stored.
class RecordAttempt : public ::testing::Test {
protected:
    void SetUp() override { add_decision(sample_decision()); }

    void add_decision(const Decision& decision) {
        auto db = open_route_ledger(dir_.path());
        ASSERT_TRUE(db);
        // The row holds id, today's date, task spelling and the decision's JSON. OR REPLACE lets a
        // test store a changed decision under the same id.
        ASSERT_TRUE(db->run("INSERT OR REPLACE INTO decisions VALUES(?,date('now'),?,?)", decision.decision_id,
                            enum_name(decision.task_type), write_decision_json(decision)));
    }

    // Generation defaults to 0, which a fresh control entry accepts;
    // RefusalsLeaveTheLedgerUnchanged passes 1 to get the "Learning changed" refusal.
    Result<void> record(const Attempt& attempt, std::uint64_t generation = 0) {
        return record_attempt(*control_, generation, attempt);
    }

    std::vector<std::string> rows(std::string_view sql) {
        auto db = open_route_ledger(dir_.path());
        EXPECT_TRUE(db);
        auto statement = db->prepare(sql);
        EXPECT_TRUE(statement) << sql;
        std::vector<std::string> out;
        while (statement && *statement->step()) out.push_back(statement->column_text(0));
        return out;
    }

    // The sums of one cells row as "wins/seen" for each kind, and its day.
    std::string cell(const std::string& scope = "global") {
        // A cells row is keyed by task, size stored as its JSON text with quotes, arm, epoch and
        // scope. %g prints 0.25 as 0.25 and 1.0 as 1, which the expected strings rely on.
        auto found = rows("SELECT printf('check %g/%g person %g/%g review %g/%g soft %g/%g %s',check_wins,check_seen,"
                          "person_wins,person_seen,review_wins,review_seen,soft_wins,soft_seen,last_day) FROM cells "
                          "WHERE task='tests' AND size='\"m\"' AND arm_id='" + kArm + "' AND epoch=3 AND scope='" +
                          scope + "'");
        return found.empty() ? "none" : found[0];
    }

    std::string stored_payload() {
        auto found = rows("SELECT payload FROM attempts");
        // Exactly one attempts row is expected; otherwise the count is returned, so the failing
        // comparison shows how many rows there were.
        return found.size() == 1 ? found[0] : "rows: " + std::to_string(found.size());
    }

    TempDir dir_;
    // Members are built in declaration order, so dir_ exists before its path is used here.
    std::shared_ptr<ControlEntry> control_ = route_ledger_control(dir_.path());
};

TEST(ValidateAttempt, RefusesWhatCannotBeEvidence) {
    struct Case {
        const char* name;
        void (*change)(Attempt&);
        bool valid;
    };
    // Each case changes one field of a valid check pass. A day must be a real zero-padded calendar
    // date: 2000 is a leap year, 2023 and 2100 are not, and 2024-04-31 does not exist. Weight and
    // planShare lie in 0..1, and costs may not be negative, but -0.0 passes. An included cost must
    // be 0. A check label with a known outcome needs a check kind, but with an unknown outcome it
    // does not.
    const Case cases[] = {
        {"as made", [](Attempt&) {}, true},
        {"2024-02-29", [](Attempt& a) { a.day = "2024-02-29"; }, true},
        {"2000-02-29", [](Attempt& a) { a.day = "2000-02-29"; }, true},
        {"2023-02-29", [](Attempt& a) { a.day = "2023-02-29"; }, false},
        {"2100-02-29", [](Attempt& a) { a.day = "2100-02-29"; }, false},
        {"2024-13-01", [](Attempt& a) { a.day = "2024-13-01"; }, false},
        {"2024-04-31", [](Attempt& a) { a.day = "2024-04-31"; }, false},
        {"2024-00-10", [](Attempt& a) { a.day = "2024-00-10"; }, false},
        {"2024-4-01", [](Attempt& a) { a.day = "2024-4-01"; }, false},
        {"2024-04-0x", [](Attempt& a) { a.day = "2024-04-0x"; }, false},
        {"capital id", [](Attempt& a) { a.attempt_id = std::string(63, 'e') + "E"; }, false},
        {"short account", [](Attempt& a) { a.account_id = std::string(63, 'c'); }, false},
        {"project not a digest", [](Attempt& a) { a.project_key = "global"; }, false},
        {"escalated not a digest", [](Attempt& a) { a.escalated_to = "x"; }, false},
        {"weight 1.0000001", [](Attempt& a) { a.weight = 1.0000001; }, false},
        {"weight -0.1", [](Attempt& a) { a.weight = -0.1; }, false},
        {"planShare 1.5", [](Attempt& a) { a.ops.plan_share = 1.5; }, false},
        {"tokPerSec -0.0", [](Attempt& a) { a.ops.tok_per_sec = -0.0; }, true},
        {"costUsd -1", [](Attempt& a) { a.ops.cost_usd = -1; }, false},
        {"included, cost 0.02",
         [](Attempt& a) {
             a.ops.cost_kind = CostKind::included;
             a.ops.cost_usd = 0.02;
         },
         false},
        {"included, cost 0",
         [](Attempt& a) {
             a.ops.cost_kind = CostKind::included;
             a.ops.cost_usd = 0;
         },
         true},
        {"check pass without check", [](Attempt& a) { a.check.reset(); }, false},
        {"check unknown without check",
         [](Attempt& a) {
             a.check.reset();
             a.outcome = Outcome::unknown;
         },
         true},
        {"person without check", [](Attempt& a) { a.label = EvidenceLabel::person, a.check.reset(); }, true},
    };
    for (const Case& c : cases) {
        Attempt attempt = attempt_of(EvidenceLabel::check, Outcome::pass);
        c.change(attempt);
        // All invalid cases share one message, so the case name is what tells a failure apart.
        EXPECT_EQ(shown(validate_attempt(attempt)), c.valid ? "ok" : "Invalid attempt evidence.") << c.name;
    }
}

TEST_F(RecordAttempt, StoresTheAdjustedCopyAndCountsIt) {
    // Agent evidence is stored at weight 0.25 and summed only as soft. costKnown true is written
    // with costKind known, and the sums go to both the global cell and the project's cell.
    Attempt attempt = attempt_of(EvidenceLabel::check, Outcome::pass);
    attempt.source = EvidenceSource::agent;
    attempt.project_key = kProject;
    attempt.ops.cost_known = true;
    ASSERT_EQ(shown(record(attempt)), "ok");
    std::string payload = stored_payload();
    EXPECT_NE(payload.find(R"("weight":0.25)"), std::string::npos) << payload;
    EXPECT_NE(payload.find(R"("costKnown":true,"costKind":"known")"), std::string::npos) << payload;
    EXPECT_EQ(cell(), "check 0/0 person 0/0 review 0/0 soft 0.25/0.25 2099-03-07");
    EXPECT_EQ(cell(kProject), "check 0/0 person 0/0 review 0/0 soft 0.25/0.25 2099-03-07");
    // The attempts row takes its task from the decision and its day from the attempt;
    // arm_id=decision_id gives 0 because the two ids differ.
    EXPECT_EQ(rows("SELECT task || ' ' || day || ' ' || (arm_id=decision_id) FROM attempts"),
              std::vector<std::string>{"tests 2099-03-07 0"});
}

TEST_F(RecordAttempt, WeightsAndOutcomesFollowTheSourceAndTheDecision) {
    struct Case {
        EvidenceSource source;
        double weight;
        bool practice, identity_observed, unsure;
        std::string stored;  // weight and outcome as written
        std::string cells;
    };
    // Migrated evidence is capped at 0.5 (0.9 becomes 0.5, 0.4 is kept). A practice run or an
    // unsure decision stores the outcome as unknown. An unobserved identity stores weight 0. In
    // those last three cases no cells row is written at all.
    const Case cases[] = {
        {EvidenceSource::migrated, 0.4, false, true, false, R"("outcome":"fail")", "person 0/0.4"},
        {EvidenceSource::migrated, 0.9, false, true, false, R"("weight":0.5)", "person 0/0.5"},
        {EvidenceSource::person, 1, false, true, false, R"("weight":1.0)", "person 0/1"},
        {EvidenceSource::person, 1, true, true, false, R"("outcome":"unknown")", "none"},
        {EvidenceSource::person, 1, false, false, false, R"("weight":0.0)", "none"},
        {EvidenceSource::person, 1, false, true, true, R"("outcome":"unknown")", "none"},
    };
    for (const Case& c : cases) {
        // Every case reuses the same decision and attempt ids, so each gets a new directory and
        // control entry rather than the fixture's.
        TempDir dir;
        auto control = route_ledger_control(dir.path());
        Decision decision = sample_decision(c.unsure);
        {
            auto db = open_route_ledger(dir.path());
            ASSERT_TRUE(db->run("INSERT INTO decisions VALUES(?,date('now'),'tests',?)", kDecisionId,
                                write_decision_json(decision)));
        }
        Attempt attempt = attempt_of(EvidenceLabel::person, Outcome::fail, c.weight);
        attempt.source = c.source;
        attempt.practice.value = c.practice;
        attempt.identity_observed.value = c.identity_observed;
        ASSERT_EQ(shown(record_attempt(*control, 0, attempt)), "ok");
        auto db = open_route_ledger(dir.path());
        auto payload = db->prepare("SELECT payload FROM attempts");
        ASSERT_TRUE(*payload->step());
        EXPECT_NE(payload->column_text(0).find(c.stored), std::string::npos) << payload->column_text(0);
        auto sums = db->prepare("SELECT printf('person %g/%g',person_wins,person_seen) FROM cells");
        EXPECT_EQ(*sums->step() ? sums->column_text(0) : "none", c.cells) << c.stored;
    }
}

TEST_F(RecordAttempt, AStrongerReportReplacesTheStoredOneAndItsCells) {
    Attempt person = attempt_of(EvidenceLabel::person, Outcome::pass, 0.5, "2099-03-08");
    ASSERT_EQ(shown(record(person)), "ok");
    // 0.5/0.5 because a person pass at weight 0.5 adds 0.5 to both wins and seen.
    EXPECT_EQ(cell(), "check 0/0 person 0.5/0.5 review 0/0 soft 0/0 2099-03-08");
    Attempt check = attempt_of(EvidenceLabel::check, Outcome::fail, 1, "2099-03-08");
    ASSERT_EQ(shown(record(check)), "ok");
    // A check outranks a person report, so it replaces the stored attempt and moves the sums: the
    // person 0.5/0.5 is taken out and check 0/1 goes in.
    EXPECT_EQ(cell(), "check 0/1 person 0/0 review 0/0 soft 0/0 2099-03-08");
    // Weaker or equal reports change nothing.
    ASSERT_EQ(shown(record(person)), "ok");
    ASSERT_EQ(shown(record(attempt_of(EvidenceLabel::check, Outcome::pass, 1, "2099-03-08"))), "ok");
    EXPECT_EQ(cell(), "check 0/1 person 0/0 review 0/0 soft 0/0 2099-03-08");
    // The stored payload is still the check fail, not the later equal check pass.
    EXPECT_NE(stored_payload().find(R"("outcome":"fail","label":"check")"), std::string::npos);
}

TEST_F(RecordAttempt, AKnownOutcomeReplacesAnUnknownOneAndKeepsItsMeasurements) {
    Attempt first = attempt_of(EvidenceLabel::check, Outcome::unknown);
    first.ops.total_ms = 900;
    first.ops.cost_kind = CostKind::known;
    first.ops.limit_hit = true;
    ASSERT_EQ(shown(record(first)), "ok");
    // An unknown outcome is stored but adds nothing to any sum.
    EXPECT_EQ(cell(), "none");
    Attempt second = attempt_of(EvidenceLabel::check, Outcome::pass);
    second.ops.tokens_out = 40;
    ASSERT_EQ(shown(record(second)), "ok");
    std::string payload = stored_payload();
    // When a known outcome replaces an unknown one, measurements the second attempt lacks
    // (totalMs, costKind, limitHit) come from the first. tokensOut comes from the second, and
    // tokensIn, set by neither, stays null.
    EXPECT_NE(payload.find(R"("totalMs":900,"tokensIn":null,"tokensOut":40)"), std::string::npos) << payload;
    EXPECT_NE(payload.find(R"("costKnown":true,"costKind":"known","planShare":null,"limitHit":true)"),
              std::string::npos)
        << payload;
    EXPECT_EQ(cell(), "check 1/1 person 0/0 review 0/0 soft 0/0 2099-03-07");
}

TEST_F(RecordAttempt, RefusalsLeaveTheLedgerUnchanged) {
    ASSERT_EQ(shown(record(attempt_of(EvidenceLabel::person, Outcome::pass))), "ok");
    const std::string before = cell();
    Attempt other_day = attempt_of(EvidenceLabel::check, Outcome::pass, 1, "2099-03-09");
    // The same attempt id with a different day counts as a changed identity and is refused, even
    // though check outranks person.
    EXPECT_EQ(shown(record(other_day)), "Attempt identity cannot change.");
    Attempt other_arm = attempt_of(EvidenceLabel::check, Outcome::pass);
    other_arm.arm_id = std::string(64, 'b');
    // The attempt's arm must be the one its decision names.
    EXPECT_EQ(shown(record(other_arm)), "Attempt does not match its decision.");
    Attempt unknown_decision = attempt_of(EvidenceLabel::check, Outcome::pass);
    unknown_decision.decision_id = std::string(64, '0');
    // A decision id with no stored row gives only the general save failure.
    EXPECT_EQ(shown(record(unknown_decision)), "Route evidence could not be saved.");
    Attempt invalid = attempt_of(EvidenceLabel::check, Outcome::pass, 1.5);
    EXPECT_EQ(shown(record(invalid)), "Invalid attempt evidence.");
    // A generation other than the control entry's is refused before anything is written.
    EXPECT_EQ(shown(record(attempt_of(EvidenceLabel::check, Outcome::pass), 1)),
              "Learning changed. This evidence was not saved.");
    // Each refusal above must leave the sums and the single attempts row untouched.
    EXPECT_EQ(cell(), before);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM attempts"), std::vector<std::string>{"1"});
}

TEST_F(RecordAttempt, EvidenceKindsAndTheLatestDay) {
    // Escalation sums count as check, while review and soft each have their own columns.
    const std::pair<EvidenceLabel, std::string> cases[] = {
        {EvidenceLabel::escalation, "check 1/1 person 0/0 review 0/0 soft 0/0 2099-03-07"},
        {EvidenceLabel::review, "check 0/0 person 0/0 review 1/1 soft 0/0 2099-03-07"},
        {EvidenceLabel::soft, "check 0/0 person 0/0 review 0/0 soft 1/1 2099-03-07"},
    };
    for (const auto& [label, expected] : cases) {
        // The same attempt id is recorded once for each label, so each gets a new directory.
        TempDir dir;
        auto control = route_ledger_control(dir.path());
        {
            auto db = open_route_ledger(dir.path());
            ASSERT_TRUE(db->run("INSERT INTO decisions VALUES(?,date('now'),'tests',?)", kDecisionId,
                                write_decision_json(sample_decision())));
        }
        ASSERT_EQ(shown(record_attempt(*control, 0, attempt_of(label, Outcome::pass))), "ok");
        auto db = open_route_ledger(dir.path());
        auto sums = db->prepare(
            "SELECT printf('check %g/%g person %g/%g review %g/%g soft %g/%g %s',check_wins,check_seen,person_wins,"
            "person_seen,review_wins,review_seen,soft_wins,soft_seen,last_day) FROM cells");
        ASSERT_TRUE(*sums->step());
        EXPECT_EQ(sums->column_text(0), expected);
    }
    // A second attempt of an earlier day leaves last_day where it was.
    ASSERT_EQ(shown(record(attempt_of(EvidenceLabel::person, Outcome::pass, 1, "2099-03-09"))), "ok");
    Attempt earlier_day = attempt_of(EvidenceLabel::person, Outcome::fail, 1, "2099-03-01");
    // A different attempt id makes this a separate attempt, so its fail adds to the sums: person
    // 1/2 in all. last_day keeps the later day, 2099-03-09.
    earlier_day.attempt_id = std::string(64, '1');
    ASSERT_EQ(shown(record(earlier_day)), "ok");
    EXPECT_EQ(cell(), "check 0/0 person 1/2 review 0/0 soft 0/0 2099-03-09");
}

TEST_F(RecordAttempt, StrongEvidenceSettlesAReviewerVerdictOnce) {
    {
        auto db = open_route_ledger(dir_.path());
        // A stored verdict of pass for kAttemptId by kReviewer, with settled and final_rank both
        // null.
        ASSERT_TRUE(db->run("INSERT INTO reviewer_verdicts VALUES(?,'tests',?,'pass',NULL,NULL)", kAttemptId,
                            kReviewer));
    }
    auto verdict = [&] {
        return rows("SELECT printf('%s %s agreed %s judged %s',ifnull(settled,'-'),ifnull(final_rank,'-'),"
                    "ifnull(t.agreed,'-'),ifnull(t.judged,'-')) FROM reviewer_verdicts v LEFT JOIN reviewer_trust t "
                    "ON t.arm_id=v.reviewer")[0];
    };
    ASSERT_EQ(shown(record(attempt_of(EvidenceLabel::review, Outcome::fail))), "ok");
    // A review label does not settle a reviewer verdict and writes no trust row.
    EXPECT_EQ(verdict(), "- - agreed - judged -");
    ASSERT_EQ(shown(record(attempt_of(EvidenceLabel::person, Outcome::pass))), "ok");
    // A person pass settles it: settled 1, final_rank 2, and the reviewer's trust row gets agreed
    // 1 of judged 1.
    EXPECT_EQ(verdict(), "1 2 agreed 1 judged 1");
    ASSERT_EQ(shown(record(attempt_of(EvidenceLabel::check, Outcome::fail))), "ok");
    // The stronger check fail replaces the person report and settles again: settled 0, final_rank
    // 1, agreed back to 0 and judged still 1, so the verdict is counted once.
    EXPECT_EQ(verdict(), "0 1 agreed 0 judged 1");
}

TEST_F(RecordAttempt, PracticeRunsSettleNothing) {
    {
        auto db = open_route_ledger(dir_.path());
        ASSERT_TRUE(db->run("INSERT INTO reviewer_verdicts VALUES(?,'tests',?,'fail',NULL,NULL)", kAttemptId,
                            kReviewer));
    }
    Attempt practice = attempt_of(EvidenceLabel::check, Outcome::pass);
    practice.practice.value = true;
    // A practice check pass leaves the fail verdict unsettled and writes no trust row, unlike a
    // real pass, which could disagree with it.
    ASSERT_EQ(shown(record(practice)), "ok");
    EXPECT_EQ(rows("SELECT ifnull(settled,'-') FROM reviewer_verdicts"), std::vector<std::string>{"-"});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM reviewer_trust"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace norl
