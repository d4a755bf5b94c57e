#include "model_gateway/automode/route_ledger.h"

#include "model_gateway/automode/ledger_attempt.h"
#include "model_gateway/automode/ledger_records.h"
#include "platform/private_files.h"

namespace norl {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Pragmas, the nine tables in order, then retention: attempts are kept 90
// days and decisions 30.
//
// The journal stays SQLite's default on-disk rollback journal: one held in
// memory could leave the shared file corrupt when the process is ended
// mid-write, and a write-ahead log would change the file for the desktop
// application, which opens it with a rollback journal of its own. With a
// rollback journal, synchronous=NORMAL still flushes the journal before the
// database is touched and the database before the commit is acknowledged; it
// leaves out only the journal header's second flush, which guards against a
// power loss reordering writes within the journal. A killed process cannot
// lose or tear anything the kernel already holds, and each commit costs one
// flush less.
//
// Retention runs at every open, so the day columns are indexed: without the
// index each open would read every stored row.
constexpr std::string_view kSchema =
    "PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON; PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS arms(slot TEXT PRIMARY KEY, arm_id TEXT NOT NULL, epoch INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS decisions(id TEXT PRIMARY KEY, day TEXT NOT NULL, task TEXT NOT NULL,"
    " payload TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS attempts(id TEXT PRIMARY KEY, decision_id TEXT NOT NULL, day TEXT NOT NULL,"
    " task TEXT NOT NULL, arm_id TEXT NOT NULL, payload TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cells(task TEXT NOT NULL, size TEXT NOT NULL, arm_id TEXT NOT NULL,"
    " scope TEXT NOT NULL, epoch INTEGER NOT NULL, check_wins REAL NOT NULL DEFAULT 0,"
    " check_seen REAL NOT NULL DEFAULT 0, person_wins REAL NOT NULL DEFAULT 0, person_seen REAL NOT NULL DEFAULT 0,"
    " soft_wins REAL NOT NULL DEFAULT 0, soft_seen REAL NOT NULL DEFAULT 0, last_day TEXT NOT NULL,"
    " review_wins REAL NOT NULL DEFAULT 0, review_seen REAL NOT NULL DEFAULT 0,"
    " PRIMARY KEY(task, size, arm_id, scope, epoch));"
    "CREATE TABLE IF NOT EXISTS reviewer_verdicts(attempt_id TEXT PRIMARY KEY, task TEXT NOT NULL,"
    " reviewer TEXT NOT NULL, verdict TEXT NOT NULL, settled INTEGER, final_rank INTEGER);"
    "CREATE TABLE IF NOT EXISTS reviewer_trust(arm_id TEXT PRIMARY KEY, agreed INTEGER NOT NULL,"
    " judged INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS saved_rules(id TEXT PRIMARY KEY, task TEXT, payload TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS migration_counts(id TEXT PRIMARY KEY, task TEXT, arm_id TEXT NOT NULL,"
    " wins REAL NOT NULL, seen REAL NOT NULL, weight REAL NOT NULL CHECK(weight=0.5), facets TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS migrations(id TEXT PRIMARY KEY);"
    "CREATE INDEX IF NOT EXISTS attempts_day ON attempts(day);"
    "CREATE INDEX IF NOT EXISTS decisions_day ON decisions(day);"
    "DELETE FROM attempts WHERE day < date('now','-90 days');"
    "DELETE FROM decisions WHERE day < date('now','-30 days');";

constexpr std::string_view kMoveReviewEvidence =
    "UPDATE cells SET soft_wins=MAX(0,soft_wins-?),soft_seen=MAX(0,soft_seen-?),review_wins=review_wins+?,"
    "review_seen=review_seen+? WHERE task=? AND size=? AND arm_id=? AND scope=? AND epoch=?";

Result<bool> cells_have_review_columns(SqliteDb& db) {
    SqliteStatement columns = TRY(db.prepare("PRAGMA table_info(cells)"));
    while (TRY(columns.step())) {
        if (columns.column_text(1) == "review_wins") return true;
    }
    return false;
}

// Review evidence used to be counted with the soft sums; it gets sums of its
// own, and what stored review attempts added moves there.
Result<void> move_review_evidence(SqliteDb& db, const Attempt& attempt, const Decision& decision) {
    if (attempt.label != EvidenceLabel::review || attempt.source == EvidenceSource::agent ||
        attempt.outcome == Outcome::unknown) {
        return {};
    }
    double seen = attempt.weight;
    double wins = attempt.outcome == Outcome::pass ? seen : 0;
    std::vector<std::string> scopes{"global"};
    if (attempt.project_key) scopes.push_back(*attempt.project_key);
    for (const std::string& scope : scopes) {
        TRY(db.run(kMoveReviewEvidence, wins, seen, wins, seen, enum_name(decision.task_type),
                   cell_size_text(decision.facets.size), attempt.arm_id, scope, decision.epoch));
    }
    return {};
}

Result<void> migrate_review_columns(SqliteDb& db) {
    SqliteTransaction transaction = TRY(SqliteTransaction::begin(db, "BEGIN IMMEDIATE"));
    TRY(db.exec("ALTER TABLE cells ADD COLUMN review_wins REAL NOT NULL DEFAULT 0;"
                "ALTER TABLE cells ADD COLUMN review_seen REAL NOT NULL DEFAULT 0;"));
    SqliteStatement rows =
        TRY(db.prepare("SELECT a.payload,d.payload FROM attempts a JOIN decisions d ON d.id=a.decision_id"));
    while (TRY(rows.step())) {
        Attempt attempt = TRY(attempt_from_json(rows.column_text(0)));
        Decision decision = TRY(decision_from_json(rows.column_text(1)));
        TRY(move_review_evidence(db, attempt, decision));
    }
    return transaction.commit();
}

Result<SqliteDb> open_and_prepare(const std::filesystem::path& data_dir) {
    TRY(ensure_private_dir(data_dir));
    std::filesystem::path path = data_dir / kLedgerFileName;
    // Creates the file 0600 when missing and refuses a link, a second hard
    // link or a file others may write, before SQLite opens it by name (and
    // SQLite itself refuses a symbolic link there).
    TRY(open_private_file(path, {.write = true}));
    SqliteDb db = TRY(SqliteDb::open(path, kBusyTimeoutMs));
    TRY(db.exec(kSchema));
    if (!TRY(cells_have_review_columns(db))) TRY(migrate_review_columns(db));
    return db;
}

}  // namespace

Result<SqliteDb> open_route_ledger(const std::filesystem::path& data_dir) {
    auto db = open_and_prepare(data_dir);
    if (!db) return std::unexpected(ledger_failure());
    return db;
}

std::string cell_size_text(Size size) { return "\"" + std::string(enum_name(size)) + "\""; }

}  // namespace norl
