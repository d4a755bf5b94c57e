#include "model_gateway/automode/route_ledger.h"

#include "core/concat.h"
#include "model_gateway/automode/ledger_attempt.h"
#include "model_gateway/automode/ledger_records.h"
#include "platform/fd_io.h"
#include "platform/plain_files.h"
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
// application, which opens it with a rollback journal of its own. For the
// same reason `synchronous` keeps SQLite's default (FULL): with a rollback
// journal, NORMAL leaves out the flush that keeps a power loss from
// reordering the journal's writes and tearing the file, and that flush is
// small next to a local answer.
//
// The file's format has no indexes beyond the primary keys; the two day
// indexes an earlier version of this program added are dropped, so
// retention reads every stored row at each open.
constexpr std::string_view kSchema =
    "PRAGMA secure_delete=ON; PRAGMA foreign_keys=ON;"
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
    "DROP INDEX IF EXISTS attempts_day;"
    "DROP INDEX IF EXISTS decisions_day;"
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

// A missing file is created 0600. An existing one is used whatever its mode:
// the desktop application may have made it, and the private data directory
// around it already keeps others out. Only a regular file is handed to
// SQLite, which opens it by name and refuses a symbolic link there itself.
Result<void> create_when_missing(const std::filesystem::path& path) {
    auto created = create_new_file(path, "");
    if (created || created.error().sys_errno != EEXIST) return created;
    FileFacts facts = TRY(link_facts(path));
    if (!facts.regular) return fail("the ledger is not a regular file");
    return {};
}

Result<SqliteDb> open_and_prepare(const std::filesystem::path& data_dir) {
    TRY(ensure_private_dir(data_dir));
    std::filesystem::path path = data_dir / kLedgerFileName;
    TRY(create_when_missing(path));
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

std::string cell_size_text(Size size) { return concat("\"", enum_name(size), "\""); }

}  // namespace norl
