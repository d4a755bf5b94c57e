#pragma once
// The shared model store: a content-addressed folder tree below its root R.
//
//   R/blobs/sha256/<first 2 hex>/<64 hex>   one immutable model file per digest
//   R/manifests/<64 hex>.json               one manifest, named by its digest
//   R/refs/H(artifact)/H(revision).json     the current manifest of a revision
//   R/locks/H(name).lock                    the file of one named lock
//   R/partials/H(digest)/                   staging folder of one blob import
//
// H is store_name_hash. Files are finished beside their target under a
// temporary name and then linked (create-only) or renamed into place, so a
// reader never sees a partial file. Nothing here deletes blobs, manifests or
// refs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace norl {

enum class StoreErrorKind {
    io,               // a file system call failed, or a record could not be read
    invalid_digest,   // a digest text that does not normalise
    digest_mismatch,  // content that hashes to another digest
    unsafe_path,      // a path that leaves the root or passes through a link
    invalid,          // a record that breaks the rules, or a wrong size
};

struct StoreError {
    StoreErrorKind kind = StoreErrorKind::io;
    Error io;              // with io: the system's error
    std::string expected;  // with digest_mismatch
    std::string actual;

    static StoreError of(StoreErrorKind kind) { return StoreError{kind, {}, {}, {}}; }
    static StoreError from_io(Error error) { return StoreError{StoreErrorKind::io, std::move(error), {}, {}}; }
    static StoreError mismatch(std::string expected, std::string actual) {
        return StoreError{StoreErrorKind::digest_mismatch, {}, std::move(expected), std::move(actual)};
    }
};

template <class T = void>
using StoreResult = std::expected<T, StoreError>;

inline std::unexpected<StoreError> store_fail(StoreErrorKind kind) { return std::unexpected(StoreError::of(kind)); }

// A failed system call as a store error.
template <class T>
StoreResult<T> store_io(Result<T> result) {
    if (!result) return std::unexpected(StoreError::from_io(std::move(result).error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(result).value();
    }
}

// The lowercase hexadecimal SHA-256 of the text's bytes: a safe, fixed-length
// file name for any text.
std::string store_name_hash(std::string_view text);

// Trimmed and lower-cased; none unless exactly 64 hexadecimal digits remain.
// A "sha256:" prefix is not removed.
std::optional<std::string> normalize_sha256_hex(std::string_view text);

// Whether the path is the folder or lies below it, compared component by
// component (no ".." is resolved).
bool path_is_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// The root below its base folder: <base>/shared-store/v1.
std::filesystem::path store_root_in(const std::filesystem::path& base);

// Creates the root with its parents and gives its canonical path, on which
// every store path is built. The store's own folders (the root and the one
// above it, up to the base) are made here as real folders: a symbolic link
// at either is refused ("store root is a symlink") before anything is made
// through it.
StoreResult<std::filesystem::path> check_store_root(const std::filesystem::path& root);

// The path must lie at or below the root and consist of plain names that
// pass through no symbolic link and, before the last, only folders. With
// create_folders the missing folders on the way (never the last component)
// are made. A missing entry is accepted; the open that follows fails.
StoreResult<void> check_path_in_store(const std::filesystem::path& root, const std::filesystem::path& path,
                                      bool create_folders);

StoreResult<std::filesystem::path> blob_path(const std::filesystem::path& root, std::string_view digest);
// The digest must already be normalised.
std::filesystem::path manifest_path(const std::filesystem::path& root, std::string_view digest);
std::filesystem::path model_ref_path(const std::filesystem::path& root, std::string_view artifact_id,
                                     std::string_view revision);
std::filesystem::path partials_path(const std::filesystem::path& root, std::string_view text);

// A temporary file beside its target, deleted when dropped unless it was
// moved into place (`moved`).
class StoreTemp {
public:
    explicit StoreTemp(std::filesystem::path path) : path_(std::move(path)) {}
    StoreTemp(StoreTemp&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    StoreTemp& operator=(StoreTemp&&) = delete;
    StoreTemp(const StoreTemp&) = delete;
    ~StoreTemp();

    const std::filesystem::path& path() const { return path_; }
    // The file now lives under another name (renamed): nothing to delete.
    void moved() { path_.clear(); }

private:
    std::filesystem::path path_;
};

struct OpenStoreTemp {
    StoreTemp temp;
    UniqueFd file;  // open for writing
};

// Creates a new file "." + file name + "." + process id + "-" + counter +
// ".partial" beside the target (making its folder), moving on to the next
// counter while a name is taken.
Result<OpenStoreTemp> unique_temp_path(const std::filesystem::path& target);

// A temporary file beside the target holding exactly these bytes, flushed
// to disk.
Result<StoreTemp> write_store_temp(const std::filesystem::path& target, std::string_view bytes);

// The held lock: closing the file releases it.
struct StoreLock {
    UniqueFd file;
};

// Waits as long as it takes for the exclusive lock R/locks/H(name).lock,
// which also excludes other processes. Lock files are never deleted.
StoreResult<StoreLock> lock_store_name(const std::filesystem::path& root, std::string_view name);

// Hashes the blob of the digest; another digest is digest_mismatch, a size
// other than the required one invalid. Gives the blob's path.
StoreResult<std::filesystem::path> verify_blob(const std::filesystem::path& root, std::string_view digest,
                                               std::optional<std::uint64_t> required_size);

}  // namespace norl
