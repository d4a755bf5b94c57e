#pragma once
// The routing ledger: one SQLite file in the data directory, shared with the
// desktop application. Every ledger operation opens its own connection here,
// works and closes it; each open also makes sure of the schema, prunes old
// rows and runs the one migration the ledger knows.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "model_gateway/automode/ledger_enums.h"
#include "model_gateway/automode/sqlite_db.h"

namespace norl {

inline constexpr std::string_view kLedgerFileName = "route-ledger.sqlite";
inline constexpr std::string_view kLedgerFailureText = "Route evidence could not be saved.";

inline Error ledger_failure() { return Error{std::string(kLedgerFailureText)}; }

// Any ledger failure is told to the agent as one sentence; the cause is dropped.
template <class T>
Result<T> or_ledger_failure(Result<T> result) {
    if (!result) return std::unexpected(ledger_failure());
    return result;
}

// The file is opened by its path, never through a symbolic link; only a file
// made here is made 0600, and an existing one is used whatever its mode. It
// keeps SQLite's on-disk rollback journal: the application reads the same
// file, and a process ended in the middle of a write must leave it whole.
Result<SqliteDb> open_route_ledger(const std::filesystem::path& data_dir);

// How a cells row names its size: the spelling as a JSON text, "m" in quotes.
std::string cell_size_text(Size size);

}  // namespace norl
