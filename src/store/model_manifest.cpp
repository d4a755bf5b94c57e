/*
 * Maps manifests and refs to and from JSON and decides which manifests may enter the store. The
 * visit_fields templates give each record's keys and their presence to the shared JSON record
 * code. Serialisation is compact, and manifest_digest hashes exactly that text. validate_manifest
 * checks the schema, names, each file entry, repeated paths, complete sets of numbered parts found
 * through parse_shard_name, and the files MLX runtimes need.
 */
#include "store/model_manifest.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "core/ascii.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/utf8.h"
#include "store/store_layout.h"

namespace norl {

template <RecordOf<ManifestFile> R, class Visit>
void visit_fields(R& file, Visit&& visit) {
    visit("relativePath", file.relative_path, Presence::required);
    visit("sha256", file.sha256, Presence::required);
    visit("sizeBytes", file.size_bytes, Presence::required);
}

template <RecordOf<ModelManifest> R, class Visit>
void visit_fields(R& manifest, Visit&& visit) {
    visit("schemaVersion", manifest.schema_version, Presence::required);
    visit("artifactId", manifest.artifact_id, Presence::required);
    visit("revision", manifest.revision, Presence::required);
    visit("files", manifest.files, Presence::required);
    // runtimeId is the only optional key in these three records; without it no runtime rules
    // apply.
    visit("runtimeId", manifest.runtime_id, Presence::optional);
}

template <RecordOf<ModelRef> R, class Visit>
void visit_fields(R& ref, Visit&& visit) {
    visit("schemaVersion", ref.schema_version, Presence::required);
    visit("artifactId", ref.artifact_id, Presence::required);
    visit("revision", ref.revision, Presence::required);
    visit("manifestDigest", ref.manifest_digest, Presence::required);
    visit("updatedAt", ref.updated_at, Presence::required);
}

namespace {

// Shard index and count: five characters, digits with at most one leading
// "+".
std::optional<std::uint64_t> shard_number(std::string_view text) {
    // The five characters include the sign: "00002" and "+0002" both give 2, while "++002" fails
    // because the text after the first "+" must be all digits.
    if (text.size() != 5) return std::nullopt;
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    // At most five digits, so the value stays below 100000 and cannot overflow.
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

bool is_safe_relative_path(std::string_view path) {
    if (path.empty()) return false;
    // Backslashes and colons are refused outright, so neither another separator nor a drive-style
    // prefix can appear.
    if (path.find_first_of("\\:") != std::string_view::npos) return false;
    if (has_control_character(path)) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string_view segment = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        // An empty segment (from a leading, trailing or doubled slash), "." or ".." makes the path
        // unsafe: "a//b" and "/a" fail, "a/b.gguf" passes.
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool is_valid_file_entry(const ManifestFile& file) {
    if (!is_safe_relative_path(file.relative_path)) return false;
    auto digest = normalize_sha256_hex(file.sha256);
    // The digest must already be normal: an uppercase or space-padded value normalises to
    // different text and is refused, as is a size of 0.
    return digest && *digest == file.sha256 && file.size_bytes > 0;
}

// Every set of numbered parts (same stem and rest) is whole: one count,
// every index from 1 to it exactly once.
bool shard_sets_complete(const std::vector<ManifestFile>& files) {
    struct ShardSet {
        std::uint64_t count = 0;
        std::set<std::uint64_t> indices;
    };
    std::map<std::pair<std::string, std::string>, ShardSet> sets;
    for (const auto& file : files) {
        auto shard = parse_shard_name(file.relative_path);
        // Paths that do not follow the numbered pattern belong to no set.
        if (!shard) continue;
        if (shard->count < 1 || shard->count > 100000) return false;
        // The first part seen fixes its set's count. "m-00001-of-00002.safetensors" and
        // "m-00002-of-00003.safetensors" share stem "m" and rest "safetensors" but disagree on the
        // count, so they fail.
        auto [it, fresh] = sets.try_emplace({shard->stem, shard->rest}, ShardSet{shard->count, {}});
        ShardSet& set = it->second;
        if (set.count != shard->count || shard->index < 1 || shard->index > set.count) return false;
        // A repeated index within a set is refused.
        if (!set.indices.insert(shard->index).second) return false;
    }
    // Every index is already within 1 to count and unique, so a set is whole exactly when it holds
    // count indices. Parts 1 and 3 of 3 give 2 indices and fail.
    return std::all_of(sets.begin(), sets.end(), [](const auto& entry) {
        return entry.second.indices.size() == entry.second.count;
    });
}

bool mlx_files_present(const std::vector<ManifestFile>& files) {
    // The names must match whole relative paths, so these files have to sit at the top level; any
    // path ending in ".safetensors" counts as weights.
    return find_manifest_file(files, "config.json") &&
           (find_manifest_file(files, "tokenizer.json") || find_manifest_file(files, "tokenizer.model")) &&
           std::any_of(files.begin(), files.end(),
                       [](const ManifestFile& file) { return file.relative_path.ends_with(".safetensors"); });
}

template <class T>
Result<T> record_from_json(std::string_view text) {
    auto json = TRY(parse_json(text));
    return read_json_as<T>(json);
}

}  // namespace

// For "m-00002-of-00003.safetensors", the last "-of-" is found first, then the dash before the
// index and the first dot after the count, giving stem "m", index 2, count 3 and rest
// "safetensors". The stem keeps any folders of the path, and "x-00001-of-00002.tar.gz" gives rest
// "tar.gz".
std::optional<ShardName> parse_shard_name(std::string_view name) {
    std::size_t of = name.rfind("-of-");
    if (of == std::string_view::npos || of == 0) return std::nullopt;
    std::size_t dash = name.rfind('-', of - 1);
    if (dash == std::string_view::npos) return std::nullopt;
    std::size_t dot = name.find('.', of + 4);
    if (dot == std::string_view::npos) return std::nullopt;
    auto index = shard_number(name.substr(dash + 1, of - dash - 1));
    auto count = shard_number(name.substr(of + 4, dot - of - 4));
    if (!index || !count) return std::nullopt;
    return ShardName{std::string(name.substr(0, dash)), *index, *count, std::string(name.substr(dot + 1))};
}

bool find_manifest_file(const std::vector<ManifestFile>& files, std::string_view relative_path) {
    return std::any_of(files.begin(), files.end(),
                       [&](const ManifestFile& file) { return file.relative_path == relative_path; });
}

bool validate_manifest(const ModelManifest& manifest) {
    if (manifest.schema_version != kManifestSchema) return false;
    // Names made only of ASCII spaces count as blank.
    if (trim_ascii_space(manifest.artifact_id).empty() || trim_ascii_space(manifest.revision).empty()) return false;
    if (manifest.files.empty()) return false;
    // seen holds views into manifest.files and compares exactly, so "a/b" and "A/b" are different
    // paths.
    std::set<std::string_view> seen;
    for (const auto& file : manifest.files) {
        if (!is_valid_file_entry(file) || !seen.insert(file.relative_path).second) return false;
    }
    if (!shard_sets_complete(manifest.files)) return false;
    // Only these two exact ids bring the MLX rules; an absent or other runtime id skips them.
    bool mlx = manifest.runtime_id == "mlx" || manifest.runtime_id == "mlx-lm";
    return !mlx || mlx_files_present(manifest.files);
}

std::string model_manifest_to_json(const ModelManifest& manifest) { return dump_compact(to_json_value(manifest)); }

std::string model_ref_to_json(const ModelRef& ref) { return dump_compact(to_json_value(ref)); }

// Hashing the compact text is what lets read_model_manifest compare a stored file's bytes with its
// name.
std::string manifest_digest(const ModelManifest& manifest) { return sha256_hex(model_manifest_to_json(manifest)); }

Result<ModelManifest> model_manifest_from_json(std::string_view text) { return record_from_json<ModelManifest>(text); }

Result<ModelRef> model_ref_from_json(std::string_view text) { return record_from_json<ModelRef>(text); }

}  // namespace norl
