/*
 * Wraps SQLite's C handles so they are released on every path: open and prepare hand the raw
 * handle to its owner before checking the result code, and binding and stepping turn any failing
 * code into an error carrying the connection's message. A statement is prepared, bound with bind,
 * then stepped with step or run. SqliteTransaction runs the BEGIN text it is given when created,
 * COMMIT on request, and ROLLBACK from its destructor unless the commit succeeded.
 */
#include "model_gateway/automode/sqlite_db.h"

namespace norl {
namespace {

// With no connection, as after an open that returned no handle, the message comes from the result
// code alone; otherwise it is the connection's latest error text.
Error sqlite_error(sqlite3* db, int code) {
    return Error{db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(code))};
}

}  // namespace

// Any code other than SQLITE_OK becomes an error carrying the message of the connection that owns
// this statement.
Result<void> SqliteStatement::bound(int code) const {
    if (code != SQLITE_OK) return std::unexpected(sqlite_error(sqlite3_db_handle(statement_.get()), code));
    return {};
}

Result<void> SqliteStatement::bind_one(int index, std::string_view text) {
    // The explicit length lets text without a terminator, or with NUL bytes, pass whole, and
    // SQLITE_TRANSIENT makes SQLite copy it, so the view may end before the statement runs.
    return bound(sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> SqliteStatement::bind_one(int index, std::int64_t number) {
    return bound(sqlite3_bind_int64(statement_.get(), index, number));
}

Result<void> SqliteStatement::bind_one(int index, double number) {
    return bound(sqlite3_bind_double(statement_.get(), index, number));
}

// Codes other than SQLITE_ROW and SQLITE_DONE, such as SQLITE_BUSY once the busy timeout has
// passed, come back as errors.
Result<bool> SqliteStatement::step() {
    int code = sqlite3_step(statement_.get());
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return std::unexpected(sqlite_error(sqlite3_db_handle(statement_.get()), code));
}

Result<void> SqliteStatement::run() {
    // Steps until SQLite reports done; TRY returns the first failing step's error.
    while (TRY(step())) {
    }
    return {};
}

bool SqliteStatement::column_is_null(int column) const {
    return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

// The size is read after the text, the order SQLite requires for it to match; a NULL column gives
// an empty string.
std::string SqliteStatement::column_text(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_.get(), column);
    int size = sqlite3_column_bytes(statement_.get(), column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)) : std::string();
}

std::int64_t SqliteStatement::column_int64(int column) const { return sqlite3_column_int64(statement_.get(), column); }

double SqliteStatement::column_double(int column) const { return sqlite3_column_double(statement_.get(), column); }

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& path, int busy_ms) {
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // The handle is owned before the code is checked, because a failed open can still hand back a
    // connection that must be closed.
    SqliteDb db(raw);
    if (code != SQLITE_OK) return std::unexpected(sqlite_error(raw, code));
    // Later result codes carry their extended detail rather than only the primary code.
    sqlite3_extended_result_codes(raw, 1);
    code = sqlite3_busy_timeout(raw, busy_ms);
    if (code != SQLITE_OK) return std::unexpected(sqlite_error(raw, code));
    return db;
}

Error SqliteDb::last_error() const { return sqlite_error(db_.get(), sqlite3_errcode(db_.get())); }

Result<void> SqliteDb::exec(std::string_view sql) {
    // Copied so that sqlite3_exec gets the terminated string it needs.
    std::string text(sql);
    if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(last_error());
    }
    return {};
}

Result<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The explicit length means sql need not be terminated; for text holding no statement, raw
    // stays null.
    int code = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // Owned before the check so that whatever prepare allocated is finalized on failure too.
    SqliteStatement statement(raw);
    if (code != SQLITE_OK) return std::unexpected(last_error());
    return statement;
}

Result<SqliteTransaction> SqliteTransaction::begin(SqliteDb& db, std::string_view begin) {
    TRY(db.exec(begin));
    return SqliteTransaction(db);
}

SqliteTransaction::~SqliteTransaction() {
    // Each ledger write opens a connection of its own and closes it right
    // after, and closing rolls back what is still open: a failed ROLLBACK
    // leaves nothing behind.
    if (db_) ignore_failure(db_->exec("ROLLBACK"));
}

Result<void> SqliteTransaction::commit() {
    // db_ is cleared only after COMMIT succeeds, so a failed COMMIT still leaves the rollback to
    // the destructor.
    TRY(db_->exec("COMMIT"));
    db_ = nullptr;
    return {};
}

}  // namespace norl
