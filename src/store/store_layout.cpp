/*
 * Lays out the shared store's paths and guards every walk through them. check_store_root makes the
 * base and the two store folders, refusing links, and gives the canonical root.
 * check_path_in_store walks each component below that root without following links and may create
 * folders on the way. Blobs are placed by digest prefix, manifests by digest, and refs and locks
 * by hashed names. Temporary files get unique hidden names beside their target, and verify_blob
 * rehashes a blob against its name and an optional size.
 */
#include "store/store_layout.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "core/ascii.h"
#include "core/digest.h"
#include "platform/fd_io.h"
#include "platform/file_lock.h"
#include "platform/path_entries.h"
#include "platform/private_files.h"
#include "platform/process_info.h"
#include "store/file_hash.h"

namespace norl {

namespace fs = std::filesystem;

namespace {

std::unexpected<StoreError> unsafe_path() { return store_fail(StoreErrorKind::unsafe_path); }

// Empty names, ".", "..", root names and root directories are refused, so a walk cannot climb out
// of the root or restart at a filesystem root.
bool is_plain_name(const fs::path& component) {
    return !component.empty() && component != "." && component != ".." && !component.has_root_name() &&
           !component.has_root_directory();
}

// One component of a store path, looked at without following links; a
// missing entry is accepted unless it is a folder on the way that may be
// made.
StoreResult<void> check_component(const fs::path& walked, bool last, bool create_folders) {
    auto kind = entry_kind(walked);
    // Only folders on the way are created, never the last component. EEXIST from a concurrent
    // maker is accepted, and the entry is looked at again.
    if (!kind && kind.error().sys_errno == ENOENT && !last && create_folders) {
        auto made = make_dir(walked);
        if (!made && made.error().sys_errno != EEXIST) return std::unexpected(StoreError::from_io(made.error()));
        kind = TRY(store_io(entry_kind(walked)));
    }
    if (!kind) {
        // A missing entry passes: the final file may not be written yet, or folders were not to be
        // made.
        if (kind.error().sys_errno == ENOENT) return {};
        return std::unexpected(StoreError::from_io(kind.error()));
    }
    // Any link, the last component included, is unsafe, as is a non-folder before the last
    // component.
    if (*kind == EntryKind::symlink) return unsafe_path();
    if (!last && *kind != EntryKind::directory) return unsafe_path();
    return {};
}

// Shared by every thread; together with the process id it keeps temporary names apart, and a name
// taken anyway just moves on to the next number.
std::atomic<std::uint64_t> temp_counter{0};

// The store's own folders below its base, the root last.
constexpr std::array<std::string_view, 2> kRootFolders{"shared-store", "v1"};

// Makes one of them, or finds it, as a real folder: a link there would carry
// every blob, manifest, ref and lock out of the data directory.
StoreResult<void> make_root_folder(const fs::path& folder) {
    auto made = make_dir(folder);
    if (!made && made.error().sys_errno != EEXIST) return std::unexpected(StoreError::from_io(made.error()));
    auto kind = TRY(store_io(entry_kind(folder)));
    if (kind == EntryKind::symlink) return std::unexpected(StoreError::from_io(Error{"store root is a symlink"}));
    if (kind != EntryKind::directory) return std::unexpected(StoreError::from_io(Error{"not a folder", ENOTDIR}));
    return {};
}

}  // namespace

std::string store_name_hash(std::string_view text) { return sha256_hex(text); }

std::optional<std::string> normalize_sha256_hex(std::string_view text) {
    std::string digest = ascii_lower(trim_ascii_space(text));
    if (!is_sha256_hex(digest)) return std::nullopt;
    return digest;
}

fs::path store_root_in(const fs::path& base) {
    fs::path root = base;
    for (std::string_view folder : kRootFolders) root /= folder;
    return root;
}

StoreResult<fs::path> check_store_root(const fs::path& root) {
    fs::path walked = root;
    // The last two components of root, whatever their names, are stripped to find the base:
    // "/d/shared-store/v1" gives "/d". The base is made with make_dirs, then each of the two
    // folders is made on its own and must be a real folder.
    for (std::size_t level = 0; level < kRootFolders.size(); ++level) walked = walked.parent_path();
    TRY(store_io(make_dirs(walked)));
    for (auto folder = std::prev(root.end(), kRootFolders.size()); folder != root.end(); ++folder) {
        walked /= *folder;
        TRY(make_root_folder(walked));
    }
    // The canonical root is returned, so later prefix checks compare resolved paths.
    return store_io(canonical_path(root));
}

bool path_is_within(const fs::path& folder, const fs::path& path) {
    // The comparison is purely by components with nothing resolved: "/a/b" contains "/a/b/c" and
    // itself, but not "/a/bc".
    auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end();
}

StoreResult<void> check_path_in_store(const fs::path& root, const fs::path& path, bool create_folders) {
    if (!path_is_within(root, path)) return unsafe_path();
    // Starts at the first component of path past the root.
    auto at = std::mismatch(root.begin(), root.end(), path.begin(), path.end()).second;
    fs::path walked = root;
    for (; at != path.end(); ++at) {
        if (!is_plain_name(*at)) return unsafe_path();
        walked /= *at;
        TRY(check_component(walked, std::next(at) == path.end(), create_folders));
    }
    return {};
}

StoreResult<fs::path> blob_path(const fs::path& root, std::string_view digest) {
    auto normal = normalize_sha256_hex(digest);
    if (!normal) return store_fail(StoreErrorKind::invalid_digest);
    // Blobs fan out by their first two hex characters: a digest starting "ab" lands in
    // blobs/sha256/ab/ followed by the whole digest.
    return root / "blobs" / "sha256" / normal->substr(0, 2) / *normal;
}

fs::path manifest_path(const fs::path& root, std::string_view digest) {
    // The digest is used as given; the callers shown pass the normal form.
    return root / "manifests" / (std::string(digest) + ".json");
}

fs::path model_ref_path(const fs::path& root, std::string_view artifact_id, std::string_view revision) {
    // Both names are hashed, so any text, slashes included, becomes one plain file name.
    return root / "refs" / store_name_hash(artifact_id) / (store_name_hash(revision) + ".json");
}

fs::path partials_path(const fs::path& root, std::string_view text) { return root / "partials" / store_name_hash(text); }

StoreTemp::~StoreTemp() {
    // A temporary file that cannot be removed is only a hidden leftover: the
    // store never reads its temporary names.
    if (!path_.empty()) ignore_failure(remove_file(path_));
}

Result<OpenStoreTemp> unique_temp_path(const fs::path& target) {
    if (!target.has_parent_path()) return fail("no parent");
    fs::path folder = target.parent_path();
    TRY(make_dirs(folder));
    if (!target.has_filename()) return fail("no file name");
    std::string name = target.filename().string();
    // Target "x.json", process 42 and counter 7 give ".x.json.42-7.partial" in the target's
    // folder, so a later link or rename stays in one folder.
    std::string prefix = "." + name + "." + std::to_string(current_process_id()) + "-";
    while (true) {
        fs::path candidate = folder / (prefix + std::to_string(temp_counter.fetch_add(1)) + ".partial");
        auto file = create_new_for_writing(candidate);
        if (file) return OpenStoreTemp{StoreTemp(candidate), std::move(*file)};
        // Only EEXIST leads to another try; any other error ends the call.
        if (file.error().sys_errno != EEXIST) return std::unexpected(file.error());
    }
}

Result<StoreTemp> write_store_temp(const fs::path& target, std::string_view bytes) {
    auto [temp, file] = TRY(unique_temp_path(target));
    TRY(write_all(file.get(), bytes));
    // The bytes are flushed before the caller gives the file its lasting name.
    TRY(flush_to_disk(file.get()));
    return std::move(temp);
}

StoreResult<StoreLock> lock_store_name(const fs::path& root, std::string_view name) {
    // Digests and fixed words alike map to one lock file under locks/. The call waits until the
    // exclusive lock is granted, and the returned StoreLock holds the file.
    fs::path path = root / "locks" / (store_name_hash(name) + ".lock");
    TRY(check_path_in_store(root, path, true));
    auto file = TRY(store_io(open_lock_file(path)));
    TRY(store_io(lock_exclusive_wait(file.get())));
    return StoreLock{std::move(file)};
}

StoreResult<fs::path> verify_blob(const fs::path& root, std::string_view digest,
                                  std::optional<std::uint64_t> required_size) {
    auto normal = normalize_sha256_hex(digest);
    if (!normal) return store_fail(StoreErrorKind::invalid_digest);
    fs::path path = TRY(blob_path(root, *normal));
    // Reads never create folders, so a missing blob surfaces as ENOENT from opening it.
    TRY(check_path_in_store(root, path, false));
    auto file = TRY(store_io(open_private_file(path)));
    auto hash = TRY(store_io(hash_open_file(file.get())));
    if (hash.sha256 != *normal) return std::unexpected(StoreError::mismatch(*normal, hash.sha256));
    // A wrong size counts as invalid, not as digest_mismatch.
    if (required_size && *required_size != hash.bytes) return store_fail(StoreErrorKind::invalid);
    return path;
}

}  // namespace norl
