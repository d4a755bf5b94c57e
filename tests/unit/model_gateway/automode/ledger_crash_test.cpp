// A writer killed at any moment leaves the shared ledger whole: every commit
// it reported is there, and the cells agree with the stored attempts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "model_gateway/automode/ledger_crash_sample.h"
#include "model_gateway/automode/route_ledger.h"
#include "temp_dir.h"

namespace norl {
namespace {

std::string single_text(SqliteDb& db, std::string_view sql) {
    auto statement = db.prepare(sql);
    if (!statement || !*statement->step()) return "no row";
    return statement->column_text(0);
}

TEST(LedgerCrash, KilledWritersLeaveTheLedgerWholeAndEveryAcknowledgedCommit) {
    testing::TempDir dir;
    {
        auto db = open_route_ledger(dir.path());
        ASSERT_TRUE(db);
        Decision decision = crash_sample_decision();
        ASSERT_TRUE(db->run("INSERT INTO decisions VALUES(?,date('now'),'writing',?)", decision.decision_id,
                            write_decision_json(decision)));
    }
    unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::vector<long> acknowledged;
    long next = 0;
    for (int kill = 0; kill < 30; ++kill) {
        testing::ChildProcess writer(NORL_LEDGER_CRASH_WRITER, {.args = {dir.path().string(), std::to_string(next)}});
        // Let a random number of commits be acknowledged, then kill the
        // writer wherever it is in the next one.
        int wanted = std::uniform_int_distribution<int>(1, 4)(random);
        for (int seen = 0; seen < wanted; ++seen) {
            auto line = writer.read_line();
            ASSERT_TRUE(line) << "seed " << seed << ": " << writer.read_stderr();
            acknowledged.push_back(std::stol(*line));
            next = acknowledged.back() + 1;
        }
        writer.kill(9);
        ASSERT_EQ(writer.wait(), 128 + 9);

        auto db = open_route_ledger(dir.path());
        ASSERT_TRUE(db) << "seed " << seed;
        ASSERT_EQ(single_text(*db, "PRAGMA integrity_check"), "ok") << "seed " << seed;
        for (long number : acknowledged) {
            auto found = db->prepare("SELECT COUNT(*) FROM attempts WHERE id=?");
            ASSERT_TRUE(found && found->bind(crash_sample_attempt(number).attempt_id) && *found->step());
            ASSERT_EQ(found->column_int64(0), 1) << "seed " << seed << ", commit " << number;
        }
        EXPECT_EQ(single_text(*db, "SELECT CAST(person_seen AS INTEGER) FROM cells"),
                  single_text(*db, "SELECT COUNT(*) FROM attempts"))
            << "seed " << seed;
    }
}

}  // namespace
}  // namespace norl
