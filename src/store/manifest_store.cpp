/*
 * Writes and reads the store's content-addressed manifests and the refs that point at them.
 * write_manifest first requires every listed blob to be present. It then creates the manifest file
 * under its digest only when nothing is there, and reads it back through read_model_manifest,
 * which rehashes the bytes, reparses them and checks the blobs again. write_model_ref requires the
 * stored manifest to name the same artifact and revision, replaces the ref by a rename, then
 * rereads both the ref and the manifest it names.
 */
#include "store/manifest_store.h"

#include <cerrno>

#include "core/digest.h"
#include "core/stored_file_caps.h"
#include "core/time_text.h"
#include "platform/path_entries.h"
#include "platform/private_files.h"

namespace norl {

namespace fs = std::filesystem;

namespace {

std::unexpected<StoreError> invalid() { return store_fail(StoreErrorKind::invalid); }

// Every record read first walks its path below the root without creating folders, and its size is
// capped at kMaxStoreRecordBytes.
StoreResult<std::string> read_store_record(const fs::path& root, const fs::path& path) {
    TRY(check_path_in_store(root, path, false));
    return store_io(read_private_file(path, kMaxStoreRecordBytes));
}

bool names_revision(const ModelManifest& manifest, std::string_view artifact_id, std::string_view revision) {
    return manifest.artifact_id == artifact_id && manifest.revision == revision;
}

}  // namespace

StoreResult<void> verify_manifest_blobs(const fs::path& root, const ModelManifest& manifest) {
    if (!validate_manifest(manifest)) return invalid();
    for (const auto& file : manifest.files) {
        auto blob = verify_blob(root, file.sha256, file.size_bytes);
        // A blob that is absent (ENOENT) makes the manifest invalid rather than an I/O failure;
        // any other error from verify_blob is passed up unchanged.
        if (!blob && blob.error().kind == StoreErrorKind::io && blob.error().io.sys_errno == ENOENT) return invalid();
        if (!blob) return std::unexpected(blob.error());
    }
    return {};
}

StoreResult<ModelManifest> read_model_manifest(const fs::path& root, std::string_view digest) {
    auto normal = normalize_sha256_hex(digest);
    if (!normal) return store_fail(StoreErrorKind::invalid_digest);
    std::string bytes = TRY(read_store_record(root, manifest_path(root, *normal)));
    // The raw bytes must hash to the name, and the parsed manifest must reserialise to the same
    // digest, so reordered keys, extra spaces or unknown keys are refused even when the bytes hash
    // to their file name.
    if (sha256_hex(bytes) != *normal) return invalid();
    auto manifest = TRY(store_io(model_manifest_from_json(bytes)));
    if (manifest_digest(manifest) != *normal) return invalid();
    TRY(verify_manifest_blobs(root, manifest));
    return manifest;
}

StoreResult<std::string> write_manifest(const fs::path& root, const ModelManifest& manifest) {
    TRY(verify_manifest_blobs(root, manifest));
    std::string digest = manifest_digest(manifest);
    fs::path target = manifest_path(root, digest);
    TRY(check_path_in_store(root, target, true));
    auto existing = entry_kind(target);
    // Only ENOENT lets the write go ahead; an entry already at the target is left as it is and
    // judged by the read-back below.
    if (!existing && existing.error().sys_errno != ENOENT) return std::unexpected(StoreError::from_io(existing.error()));
    if (!existing) {
        auto temp = TRY(store_io(write_store_temp(target, model_manifest_to_json(manifest))));
        TRY(store_io(link_new_name(temp.path(), target)));
    }
    // The read-back checks whatever now sits under the digest, whether written here or found,
    // against the manifest's compact form and its blobs.
    TRY(read_model_manifest(root, digest));
    return digest;
}

StoreResult<fs::path> write_model_ref(const fs::path& root, std::string_view artifact_id, std::string_view revision,
                                      std::string_view digest) {
    auto manifest = TRY(read_model_manifest(root, digest));
    if (!names_revision(manifest, artifact_id, revision)) return invalid();
    fs::path target = model_ref_path(root, artifact_id, revision);
    TRY(check_path_in_store(root, target, true));
    // The stored digest comes from the manifest as read, so it is always in normal lowercase form
    // even when the argument was uppercase or padded.
    ModelRef ref{std::string(kModelRefSchema), std::string(artifact_id), std::string(revision),
                 manifest_digest(manifest), std::to_string(now_unix_seconds())};
    auto temp = TRY(store_io(write_store_temp(target, model_ref_to_json(ref))));
    TRY(store_io(rename_over(temp.path(), target)));
    temp.moved();

    // The ref is parsed again from disk and compared field by field, then the manifest it names is
    // read once more before the path counts as written.
    auto stored = TRY(store_io(model_ref_from_json(TRY(read_store_record(root, target)))));
    if (stored.schema_version != kModelRefSchema || stored.artifact_id != artifact_id || stored.revision != revision) {
        return invalid();
    }
    auto named = TRY(read_model_manifest(root, stored.manifest_digest));
    if (!names_revision(named, artifact_id, revision)) return invalid();
    return target;
}

}  // namespace norl
