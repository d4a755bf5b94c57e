/*
 * Tests open_route_ledger on files in temporary directories. It checks the schema of nine tables,
 * the journal and synchronous settings, the mode of a new file and the removal of extra indexes.
 * It also covers the use of existing files whatever their mode or links, the refusal of a fifo or
 * a symlink, and pruning of old rows on every open. The last cases cover a one-time migration that
 * adds review sums to cells. make_old_ledger and the migration cases write through SqliteDb::open
 * directly, so their setup bypasses open_route_ledger and only the later open_ok call runs its
 * checks and migration.
 */
#include "model_gateway/automode/route_ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model_gateway/automode/ledger_attempt.h"
#include "model_gateway/automode/ledger_records.h"
#include "ledger_crash_sample.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Collects the first column of every row; a statement that fails to prepare is reported as a test
// failure and gives an empty vector.
std::vector<std::string> column_texts(SqliteDb& db, std::string_view sql) {
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    std::vector<std::string> texts;
    while (statement && *statement->step()) texts.push_back(statement->column_text(0));
    return texts;
}

// Moves the opened connection out of the result so a test can hold it past the helper.
SqliteDb open_ok(const fs::path& dir) {
    auto db = open_route_ledger(dir);
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
}

TEST(RouteLedger, FreshOpenMakesAllTablesInAPrivateFileWithAnOnDiskJournal) {
    TempDir dir;
    SqliteDb db = open_ok(dir.path());
    // Ordering by rowid checks the order in which the tables were created, not only their names.
    EXPECT_EQ(column_texts(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid"),
              (std::vector<std::string>{"arms", "decisions", "attempts", "cells", "reviewer_verdicts",
                                        "reviewer_trust", "saved_rules", "migration_counts", "migrations"}));
    std::vector<std::string> cells = column_texts(db, "SELECT name FROM pragma_table_info('cells')");
    // review_wins and review_seen come last, at positions 12 and 13 of the 14 cells columns.
    EXPECT_EQ(cells.size(), 14u);
    EXPECT_EQ(cells[12], "review_wins");
    EXPECT_EQ(cells[13], "review_seen");
    EXPECT_EQ(column_texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
    EXPECT_EQ(column_texts(db, "SELECT COUNT(*) FROM attempts"), std::vector<std::string>{"0"});
    struct stat info {};
    ASSERT_EQ(stat((dir / "route-ledger.sqlite").c_str(), &info), 0);
    // Masking with 0777 compares only the permission bits of the newly made file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The file keeps the shared format: no indexes beyond the primary keys, also
// in a file an earlier version of this program gave two day indexes, and
// SQLite's default flushing.
TEST(RouteLedger, KeepsNoIndexesBeyondThePrimaryKeysAndFlushesFully) {
    TempDir dir;
    {
        SqliteDb db = open_ok(dir.path());
        // Indexes that SQLite makes itself for primary keys have NULL sql, so this query sees only
        // explicitly created indexes.
        EXPECT_EQ(column_texts(db, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
                  std::vector<std::string>{});
        // A synchronous value of 2 is SQLite's FULL setting.
        EXPECT_EQ(column_texts(db, "PRAGMA synchronous"), std::vector<std::string>{"2"});
        // Adds two day indexes so that the next open has to drop them.
        ASSERT_TRUE(db.exec("CREATE INDEX attempts_day ON attempts(day);"
                            "CREATE INDEX decisions_day ON decisions(day);"));
    }
    SqliteDb db = open_ok(dir.path());
    EXPECT_EQ(column_texts(db, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
              std::vector<std::string>{});
    // The nine primary keys keep their own indexes.
    EXPECT_EQ(column_texts(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND sql IS NULL"),
              std::vector<std::string>{"9"});
}

// An existing file is used whatever its mode or links: the private data
// directory guards it. Only a file made here is made 0600.
TEST(RouteLedger, AnExistingFileIsUsedWhateverItsMode) {
    constexpr gid_t kNogroup = 65534;
    struct Case {
        const char* name;
        unsigned mode;
        bool shared_group;
        bool second_link;
    } cases[] = {
        {"writable by every user", 0666, false, false},
        {"writable by a shared group", 0660, true, false},
        {"readable by every user", 0644, false, false},
        {"with a second hard link", 0600, false, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path ledger = dir / "route-ledger.sqlite";
        // The mode is set again with chmod, because the mode given when a file is created can be
        // narrowed by the umask.
        testing::write_file(ledger, "", c.mode);
        ASSERT_EQ(::chmod(ledger.c_str(), c.mode), 0);
        if (c.shared_group) {
            ASSERT_EQ(::chown(ledger.c_str(), -1, kNogroup), 0);
        }
        // A second hard link raises the file's link count to two.
        if (c.second_link) fs::create_hard_link(ledger, dir / "second.sqlite");
        {
            auto db = open_route_ledger(dir.path());
            ASSERT_TRUE(db) << c.name;
            // The file starts empty, so a successful insert shows the open created the schema
            // inside it.
            EXPECT_TRUE(db->run("INSERT INTO arms VALUES('s','a',1)")) << c.name;
        }
        struct stat info {};
        ASSERT_EQ(stat(ledger.c_str(), &info), 0);
        // Masking with 07777 also covers the setuid, setgid and sticky bits, so the open must
        // leave every mode bit as it was.
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.name;
        EXPECT_EQ(info.st_gid, c.shared_group ? kNogroup : getegid()) << c.name;
        SqliteDb db = open_ok(dir.path());
        EXPECT_EQ(column_texts(db, "SELECT slot FROM arms"), std::vector<std::string>{"s"}) << c.name;
    }
}

TEST(RouteLedger, RefusesWhatIsNoRegularFileAtTheLedgerPath) {
    TempDir dir;
    // A fifo at the ledger path is refused with the same generic message as other failures.
    ASSERT_EQ(::mkfifo((dir / "route-ledger.sqlite").c_str(), 0600), 0);
    auto db = open_route_ledger(dir.path());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "Route evidence could not be saved.");
}

TEST(RouteLedger, RefusesALinkAtTheLedgerPath) {
    TempDir dir;
    TempDir elsewhere;
    // The link points at a file that does not exist, and the last check shows that refusing the
    // link also avoids creating its target.
    fs::create_symlink(elsewhere / "real.sqlite", dir / "route-ledger.sqlite");
    auto db = open_route_ledger(dir.path());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "Route evidence could not be saved.");
    EXPECT_FALSE(fs::exists(elsewhere / "real.sqlite"));
}

// Attempts 89 and 90 days old survive while 91 is deleted; decisions 29 and 30 days old survive
// while 31 is deleted; arms are never pruned.
TEST(RouteLedger, EveryOpenPrunesOldAttemptsAndDecisions) {
    TempDir dir;
    {
        SqliteDb db = open_ok(dir.path());
        for (int days : {89, 90, 91}) {
            // Each row's id is its age in days, and its day is set with date('now','-N days').
            ASSERT_TRUE(db.run("INSERT INTO attempts VALUES(?,'d',date('now',?),'t','a','{}')", std::to_string(days),
                               "-" + std::to_string(days) + " days"));
        }
        for (int days : {29, 30, 31}) {
            ASSERT_TRUE(db.run("INSERT INTO decisions VALUES(?,date('now',?),'t','{}')", std::to_string(days),
                               "-" + std::to_string(days) + " days"));
        }
        ASSERT_TRUE(db.run("INSERT INTO arms VALUES('s','a',1)"));
    }
    SqliteDb db = open_ok(dir.path());
    EXPECT_EQ(column_texts(db, "SELECT id FROM attempts ORDER BY id"), (std::vector<std::string>{"89", "90"}));
    EXPECT_EQ(column_texts(db, "SELECT id FROM decisions ORDER BY id"), (std::vector<std::string>{"29", "30"}));
    EXPECT_EQ(column_texts(db, "SELECT slot FROM arms"), std::vector<std::string>{"s"});
}

// A ledger from before review evidence had sums of its own.
void make_old_ledger(const fs::path& dir) {
    // The cells table has check, person and soft sums but no review columns, while decisions and
    // attempts already have their current shape.
    testing::write_file(dir / "route-ledger.sqlite", "");
    auto db = SqliteDb::open(dir / "route-ledger.sqlite", 0);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec(
        "CREATE TABLE cells(task TEXT NOT NULL, size TEXT NOT NULL, arm_id TEXT NOT NULL, scope TEXT NOT NULL,"
        " epoch INTEGER NOT NULL, check_wins REAL NOT NULL DEFAULT 0, check_seen REAL NOT NULL DEFAULT 0,"
        " person_wins REAL NOT NULL DEFAULT 0, person_seen REAL NOT NULL DEFAULT 0,"
        " soft_wins REAL NOT NULL DEFAULT 0, soft_seen REAL NOT NULL DEFAULT 0, last_day TEXT NOT NULL,"
        " PRIMARY KEY(task, size, arm_id, scope, epoch));"
        "CREATE TABLE decisions(id TEXT PRIMARY KEY, day TEXT NOT NULL, task TEXT NOT NULL, payload TEXT NOT NULL);"
        "CREATE TABLE attempts(id TEXT PRIMARY KEY, decision_id TEXT NOT NULL, day TEXT NOT NULL,"
        " task TEXT NOT NULL, arm_id TEXT NOT NULL, payload TEXT NOT NULL);"));
}

// Epoch 2 matches the epoch of the cells row the migration cases insert.
Decision old_decision() {
    Decision decision = crash_sample_decision();
    decision.epoch = 2;
    return decision;
}

// A review-labelled attempt of weight 0.5 tied to old_decision's decision, arm and account.
Attempt review_attempt(EvidenceSource source, Outcome outcome) {
    Attempt attempt;
    attempt.attempt_id = std::string(64, 'e');
    attempt.decision_id = old_decision().decision_id;
    attempt.arm_id = old_decision().arm_id;
    attempt.account_id = old_decision().account_id;
    attempt.source = source;
    attempt.outcome = outcome;
    attempt.label = EvidenceLabel::review;
    attempt.weight = 0.5;
    return attempt;
}

// A person pass moves 0.5 from both soft sums into both review sums, e.g. 1.0/2.0 becomes 0.5/1.5.
// A person fail takes 0.5 from soft_seen only and adds it to review_seen. Soft sums stop at zero,
// so 0.25 minus 0.5 gives 0.0. An agent source or unknown outcome moves nothing.
TEST(RouteLedger, MigrationMovesReviewEvidenceOutOfTheSoftSums) {
    struct Case {
        EvidenceSource source;
        Outcome outcome;
        double soft_wins, soft_seen;  // before
        std::vector<std::string> after;  // soft_wins, soft_seen, review_wins, review_seen
    };
    const Case cases[] = {
        {EvidenceSource::person, Outcome::pass, 1.0, 2.0, {"0.5", "1.5", "0.5", "0.5"}},
        {EvidenceSource::person, Outcome::fail, 1.0, 2.0, {"1.0", "1.5", "0.0", "0.5"}},
        {EvidenceSource::person, Outcome::pass, 0.25, 0.25, {"0.0", "0.0", "0.5", "0.5"}},
        {EvidenceSource::agent, Outcome::pass, 1.0, 2.0, {"1.0", "2.0", "0.0", "0.0"}},
        {EvidenceSource::person, Outcome::unknown, 1.0, 2.0, {"1.0", "2.0", "0.0", "0.0"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        make_old_ledger(dir.path());
        {
            auto db = SqliteDb::open(dir / "route-ledger.sqlite", 0);
            ASSERT_TRUE(db->run("INSERT INTO decisions VALUES(?,date('now'),'writing',?)", old_decision().decision_id,
                                write_decision_json(old_decision())));
            ASSERT_TRUE(db->run("INSERT INTO attempts VALUES(?,?,date('now'),'writing',?,?)", std::string(64, 'e'),
                                old_decision().decision_id, old_decision().arm_id,
                                write_attempt_json(review_attempt(c.source, c.outcome))));
            // The size is stored as the JSON text "m", and the arm and epoch match the attempt so
            // the migration finds this cell.
            ASSERT_TRUE(db->run("INSERT INTO cells(task,size,arm_id,scope,epoch,soft_wins,soft_seen,last_day) "
                                "VALUES('writing','\"m\"',?,'global',2,?,?,'2026-01-01')",
                                old_decision().arm_id, c.soft_wins, c.soft_seen));
        }
        SqliteDb db = open_ok(dir.path());
        std::vector<std::string> after;
        for (std::string_view column : {"soft_wins", "soft_seen", "review_wins", "review_seen"}) {
            // printf with '%.1f' prints zero as "0.0"; a query with no row is recorded as an empty
            // string.
            auto values = column_texts(db, "SELECT printf('%.1f'," + std::string(column) + ") FROM cells");
            after.push_back(values.empty() ? "" : values[0]);
        }
        EXPECT_EQ(after, c.after) << enum_name(c.source) << " " << enum_name(c.outcome) << " " << c.soft_wins;
    }
}

// A decision payload that is not JSON makes every open fail, and the review columns are still
// absent afterwards.
TEST(RouteLedger, MigrationRunsOnceAndAnUnreadablePayloadFailsEveryOpen) {
    TempDir dir;
    make_old_ledger(dir.path());
    {
        auto db = SqliteDb::open(dir / "route-ledger.sqlite", 0);
        ASSERT_TRUE(db->run("INSERT INTO decisions VALUES('d',date('now'),'writing','not json')"));
        ASSERT_TRUE(db->run("INSERT INTO attempts VALUES('e','d',date('now'),'writing','a','{}')"));
    }
    for (int open = 0; open < 2; ++open) {
        auto db = open_route_ledger(dir.path());
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().message, "Route evidence could not be saved.");
    }
    {
        auto db = SqliteDb::open(dir / "route-ledger.sqlite", 0);
        EXPECT_EQ(column_texts(*db, "SELECT COUNT(*) FROM pragma_table_info('cells') WHERE name='review_wins'"),
                  std::vector<std::string>{"0"});
        // Removing the unreadable decision lets the next open add the columns.
        ASSERT_TRUE(db->run("DELETE FROM decisions"));
    }
    SqliteDb db = open_ok(dir.path());
    // A second open finds the columns and runs no migration: the soft sums stay.
    ASSERT_TRUE(db.run("INSERT INTO cells(task,size,arm_id,scope,epoch,soft_wins,soft_seen,last_day) "
                       "VALUES('writing','\"m\"','a','global',2,1,1,'2026-01-01')"));
    SqliteDb again = open_ok(dir.path());
    EXPECT_EQ(column_texts(again, "SELECT soft_seen FROM cells"), std::vector<std::string>{"1.0"});
}

}  // namespace
}  // namespace norl
