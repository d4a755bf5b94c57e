#pragma once
// Manifests and refs in the shared store. A manifest is written once under
// its digest (create-only) and enters only after every blob it lists is
// present with its digest and size; a ref is replaced whole by a rename.
// Every write is read back before it counts.
#include <filesystem>
#include <string>
#include <string_view>

#include "store/model_manifest.h"
#include "store/store_layout.h"

namespace norl {

// Each listed blob is present with its digest and size; a missing one makes
// the manifest invalid.
StoreResult<void> verify_manifest_blobs(const std::filesystem::path& root, const ModelManifest& manifest);

// The stored manifest of the digest: its bytes must hash to the digest and
// be exactly the compact form, and its blobs must be in place.
StoreResult<ModelManifest> read_model_manifest(const std::filesystem::path& root, std::string_view digest);

// Stores the manifest under its digest (an existing file is left as it is)
// and gives the digest.
StoreResult<std::string> write_manifest(const std::filesystem::path& root, const ModelManifest& manifest);

// Points the ref of the artifact and revision at the stored manifest of the
// digest, which must belong to them; gives the ref's path.
StoreResult<std::filesystem::path> write_model_ref(const std::filesystem::path& root, std::string_view artifact_id,
                                                   std::string_view revision, std::string_view digest);

}  // namespace norl
