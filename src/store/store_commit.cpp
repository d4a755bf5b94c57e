#include "store/store_commit.h"

#include <cerrno>

#include "core/ascii.h"
#include "core/digest.h"
#include "platform/fd_io.h"
#include "platform/path_entries.h"
#include "platform/private_files.h"
#include "platform/refusal_notice.h"
#include "store/file_hash.h"
#include "store/manifest_store.h"
#include "store/model_manifest.h"

namespace norl {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTransactionLock = "store-transaction";
constexpr std::size_t kCopyPieceBytes = 64 * 1024;

std::unexpected<StoreError> not_eligible() { return store_fail(StoreErrorKind::invalid); }

bool is_link(const fs::path& path) {
    auto kind = entry_kind(path);
    return kind && *kind == EntryKind::symlink;
}

// The downloaded file lies in its own folder under its own name, not behind
// a link.
bool stays_in_own_folder(const fs::path& file) {
    auto folder = canonical_path(file.parent_path());
    auto canonical = canonical_path(file);
    if (!folder || !canonical || !path_is_within(*folder, *canonical)) return false;
    auto kind = entry_kind(file);
    return kind && *kind != EntryKind::symlink;
}

// The blob of the digest, imported from the file unless one is stored
// already; either way the blob in place must hash to its name. An existing
// blob is never replaced.
StoreResult<void> import_blob(const fs::path& root, const std::string& digest, const fs::path& file) {
    fs::path blob = TRY(blob_path(root, digest));
    TRY(check_path_in_store(root, blob, true));
    auto existing = entry_kind(blob);
    if (!existing && existing.error().sys_errno != ENOENT) return std::unexpected(StoreError::from_io(existing.error()));
    if (!existing) {
        if (is_link(file)) return not_eligible();
        fs::path staging = partials_path(root, digest) / "blob";
        TRY(check_path_in_store(root, staging, true));
        auto temp = TRY(copy_into_store_temp(file, staging, digest));
        auto linked = link_new_name(temp.path(), blob);
        // A lost race leaves the winner's blob, checked below like ours.
        if (!linked && linked.error().sys_errno != EEXIST) return std::unexpected(StoreError::from_io(linked.error()));
    }
    TRY(verify_blob(root, digest, std::nullopt));
    return {};
}

StoreResult<void> commit_to_store(const StoreCommit& commit) {
    fs::path root = TRY(check_store_root(commit.root));
    if (!commit.expected_sha256) return {};
    std::string revision = "sha256-" + ascii_lower(*commit.expected_sha256);
    auto facts = TRY(store_io(path_facts(commit.file_path)));
    auto digest = normalize_sha256_hex(*commit.expected_sha256);
    if (!digest) return store_fail(StoreErrorKind::invalid_digest);
    ModelManifest manifest{std::string(kManifestSchema), commit.artifact_id, revision,
                           {ManifestFile{commit.file_name, *digest, facts.size}}, "llama.cpp"};
    std::string lower_name = ascii_lower(commit.file_name);
    if (lower_name.size() <= 4 || !lower_name.ends_with(".gguf")) return not_eligible();
    if (!validate_manifest(manifest)) return not_eligible();
    if (!stays_in_own_folder(commit.file_path)) return not_eligible();

    auto lock = TRY(lock_store_name(root, kTransactionLock));
    TRY(import_blob(root, *digest, commit.file_path));
    std::string manifest_digest = TRY(write_manifest(root, manifest));
    TRY(write_model_ref(root, commit.artifact_id, revision, manifest_digest));
    return {};
}

// A part file that exists already counts only when it holds the expected
// content.
bool part_file_matches(const fs::path& part_path, std::string_view expected) {
    auto file = open_private_file(part_path);
    if (!file) return false;
    auto hash = hash_open_file(file->get());
    return hash && equals_ignoring_ascii_case(hash->sha256, expected);
}

// The failure worth a line on standard error; none for a file the store does
// not take (not a GGUF file, not a normal digest, behind a link), which is
// no failure of the store.
std::optional<std::string> store_failure_text(const StoreError& error) {
    switch (error.kind) {
        case StoreErrorKind::io:
            return error.io.message;
        case StoreErrorKind::digest_mismatch:
            return "the content hashes to " + error.actual + ", not " + error.expected;
        case StoreErrorKind::unsafe_path:
            return "a path leaves the store or passes through a link";
        case StoreErrorKind::invalid_digest:
        case StoreErrorKind::invalid:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

StoreResult<StoreTemp> copy_into_store_temp(const fs::path& source, const fs::path& target,
                                            std::string_view expected) {
    auto [temp, out] = TRY(store_io(unique_temp_path(target)));
    auto in = TRY(store_io(open_for_reading(source)));
    Sha256 sha;
    std::string buffer(kCopyPieceBytes, '\0');
    std::uint64_t offset = 0;
    while (true) {
        std::size_t got = TRY(store_io(read_at(in.get(), offset, buffer.data(), buffer.size())));
        if (got == 0) break;
        std::string_view piece(buffer.data(), got);
        sha.update(piece);
        TRY(store_io(write_all(out.get(), piece)));
        offset += got;
    }
    std::string actual = sha.finish_hex();
    if (!equals_ignoring_ascii_case(actual, expected)) {
        return std::unexpected(StoreError::mismatch(std::string(expected), std::move(actual)));
    }
    TRY(store_io(flush_to_disk(out.get())));
    return std::move(temp);
}

// The download goes on as if there were no store whatever happens here, so
// nothing is passed up; a failure of the store itself is said once, since it
// would otherwise stop sharing files without a trace.
void commit_download_to_store(const StoreCommit& commit) {
    auto committed = commit_to_store(commit);
    if (committed) return;
    if (auto text = store_failure_text(committed.error()))
        say_once("The model store at " + commit.root.string() + " could not take " + commit.file_name + ": " + *text);
}

std::optional<std::pair<fs::path, StoreLock>> lock_shared_blob_task(const std::optional<fs::path>& root,
                                                                     const std::optional<std::string>& expected) {
    if (!root) return std::nullopt;
    auto canonical = check_store_root(*root);
    if (!canonical || !expected) return std::nullopt;
    auto digest = normalize_sha256_hex(*expected);
    if (!digest) return std::nullopt;
    auto lock = lock_store_name(*canonical, *digest);
    if (!lock) return std::nullopt;
    return std::pair{std::move(*canonical), std::move(*lock)};
}

std::optional<fs::path> copy_shared_blob_task(const fs::path& root, const std::optional<std::string>& expected,
                                              const fs::path& part_path) {
    auto canonical = check_store_root(root);
    if (!canonical || !expected) return std::nullopt;
    auto lock = lock_store_name(*canonical, kTransactionLock);
    if (!lock) return std::nullopt;
    auto blob = verify_blob(*canonical, *expected, std::nullopt);
    if (!blob) return std::nullopt;
    if (part_path == *blob) return part_path;
    auto kind = entry_kind(part_path);
    if (kind && *kind == EntryKind::symlink) return std::nullopt;
    if (kind) return part_file_matches(part_path, *expected) ? std::optional(part_path) : std::nullopt;
    auto temp = copy_into_store_temp(*blob, part_path, *expected);
    if (!temp || !link_new_name(temp->path(), part_path)) return std::nullopt;
    return part_path;
}

}  // namespace norl
