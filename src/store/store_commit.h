#pragma once
// Verified downloads go into the shared store, and stored blobs fill new
// downloads of the same digest. These run only while the download manager
// has a store root; none of them reports a failure, so a download goes on
// as if there were no store.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/store_layout.h"

namespace norl {

// Copies the source into a new temporary file beside the target, hashing
// in the same pass; content of another digest than `expected` (compared
// ignoring case) is digest_mismatch and leaves no file behind.
StoreResult<StoreTemp> copy_into_store_temp(const std::filesystem::path& source, const std::filesystem::path& target,
                                            std::string_view expected);

struct StoreCommit {
    std::filesystem::path root;
    std::string artifact_id;   // the job's programId
    std::string file_name;     // the job's fileName
    std::filesystem::path file_path;  // the verified file under its final name
    std::optional<std::string> expected_sha256;
};

// Imports the file as a blob, writes its one-file manifest and points the
// ref of revision "sha256-<digest>" at it. The file stays where it is. A
// failure ends the commit and what was written before it stays; a failure
// of the store itself (not a file it does not take) is said once on
// standard error.
void commit_download_to_store(const StoreCommit& commit);

// The per-blob lock of a job's expected digest, held for the job's whole run
// so that a second job of the same digest waits; none without a root or a
// normal digest, or when locking fails.
std::optional<std::pair<std::filesystem::path, StoreLock>> lock_shared_blob_task(
    const std::optional<std::filesystem::path>& root, const std::optional<std::string>& expected);

// Fills the part file from the stored blob of the expected digest, or
// accepts a part file that already holds it; gives the part file's path, or
// none when the download must go on without the store.
std::optional<std::filesystem::path> copy_shared_blob_task(const std::filesystem::path& root,
                                                           const std::optional<std::string>& expected,
                                                           const std::filesystem::path& part_path);

}  // namespace norl
