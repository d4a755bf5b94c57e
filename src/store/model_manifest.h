#pragma once
// The store's records: a manifest lists the files of one revision of one
// catalog artifact, a ref names the manifest that currently stands for an
// artifact and revision. Both are stored as compact JSON; a manifest's
// digest is the SHA-256 of exactly that text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace norl {

inline constexpr std::string_view kManifestSchema = "quillmere.model-manifest.v1";
inline constexpr std::string_view kModelRefSchema = "quillmere.model-ref.v1";

struct ManifestFile {
    std::string relative_path;  // "/" between segments
    std::string sha256;         // 64 lowercase hex
    std::uint64_t size_bytes = 0;
};

struct ModelManifest {
    std::string schema_version;
    std::string artifact_id;
    std::string revision;
    std::vector<ManifestFile> files;
    std::optional<std::string> runtime_id;  // "mlx" and "mlx-lm" bring rules of their own
};

struct ModelRef {
    std::string schema_version;
    std::string artifact_id;
    std::string revision;
    std::string manifest_digest;
    std::string updated_at;  // whole Unix seconds as decimal text
};

// A file split into numbered parts: stem-00002-of-00003.rest.
struct ShardName {
    std::string stem;
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    std::string rest;
};
std::optional<ShardName> parse_shard_name(std::string_view name);

bool find_manifest_file(const std::vector<ManifestFile>& files, std::string_view relative_path);

// Whether the manifest may enter the store: its schema, non-blank names,
// safe relative paths without repeats, normalised digests, sizes above 0,
// complete sets of numbered parts and, for MLX models, their config,
// tokenizer and weights.
bool validate_manifest(const ModelManifest& manifest);

std::string model_manifest_to_json(const ModelManifest& manifest);
std::string model_ref_to_json(const ModelRef& ref);
std::string manifest_digest(const ModelManifest& manifest);

// Keys in any order, unknown keys skipped; repeated or missing keys (all but
// runtimeId are required) refused.
Result<ModelManifest> model_manifest_from_json(std::string_view text);
Result<ModelRef> model_ref_from_json(std::string_view text);

}  // namespace norl
