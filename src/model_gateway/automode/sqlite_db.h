#pragma once
// A thin owner of SQLite connections and statements: every value is bound,
// every handle is released on every path, and a transaction that was not
// committed is rolled back when it goes out of scope. Errors carry SQLite's
// own text; callers decide what the user is told.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace norl {

class SqliteStatement {
public:
    // Binds the values to the parameters in order: texts, whole numbers and
    // floating-point numbers.
    template <class... Values>
    Result<void> bind(const Values&... values) {
        int index = 0;
        Result<void> result;
        ((result = result ? bind_one(++index, values) : result), ...);
        return result;
    }

    // Runs one step: true when a row is ready to read, false when done.
    Result<bool> step();
    // Runs to the end, ignoring rows.
    Result<void> run();

    bool column_is_null(int column) const;
    std::string column_text(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;

private:
    friend class SqliteDb;
    explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}

    Result<void> bound(int code) const;
    Result<void> bind_one(int index, std::string_view text);
    Result<void> bind_one(int index, std::int64_t number);
    Result<void> bind_one(int index, double number);
    template <class Integer>
        requires std::is_integral_v<Integer> && (!std::is_same_v<Integer, std::int64_t>)
    Result<void> bind_one(int index, Integer number) {
        return bind_one(index, static_cast<std::int64_t>(number));
    }
    Result<void> bind_one(int index, const std::string& text) { return bind_one(index, std::string_view(text)); }
    Result<void> bind_one(int index, const char* text) { return bind_one(index, std::string_view(text)); }

    struct Finalize {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

class SqliteDb {
public:
    // Opens read-write on an existing file, never through a symbolic link;
    // the connection is for one thread and waits up to busy_ms for another
    // connection's lock.
    static Result<SqliteDb> open(const std::filesystem::path& path, int busy_ms);

    // Runs statements separated by semicolons, without parameters.
    Result<void> exec(std::string_view sql);
    Result<SqliteStatement> prepare(std::string_view sql);

    // Prepares, binds and runs a statement that returns no rows.
    template <class... Values>
    Result<void> run(std::string_view sql, const Values&... values) {
        SqliteStatement statement = TRY(prepare(sql));
        TRY(statement.bind(values...));
        return statement.run();
    }

private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    explicit SqliteDb(sqlite3* db) : db_(db) {}
    Error last_error() const;

    std::unique_ptr<sqlite3, Close> db_;
};

// An explicit transaction: rolled back at scope end unless committed.
class SqliteTransaction {
public:
    // `begin` is "BEGIN DEFERRED" or "BEGIN IMMEDIATE".
    static Result<SqliteTransaction> begin(SqliteDb& db, std::string_view begin);
    SqliteTransaction(SqliteTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    SqliteTransaction& operator=(SqliteTransaction&&) = delete;
    ~SqliteTransaction();

    Result<void> commit();

private:
    explicit SqliteTransaction(SqliteDb& db) : db_(&db) {}
    SqliteDb* db_;  // null once committed
};

}  // namespace norl
