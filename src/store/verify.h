#pragma once
// Proving that a model file on disk has the digest the catalog pinned: the
// expected digest's normal form, the stamp that tells one state of a file
// from another, and hashing that fails when the file changes underneath it.
// The verified-files cache keeps one entry per hashed file state; it is
// written only while the process knows its data directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "store/file_hash.h"

namespace norl {

// An expected digest as compared: trimmed, lower-cased, a leading "sha256:"
// removed; none unless exactly 64 hexadecimal digits remain.
std::optional<std::string> strip_sha256_prefix(std::string_view text);

// One state of a file: its size, last-write time and identity (device,
// inode, creation time and change time), read from the open file.
struct FileStamp {
    std::uint64_t size = 0;
    std::string mtime_ns;  // decimal nanoseconds since 1970
    std::string identity;  // six decimal numbers joined by ":"

    bool operator==(const FileStamp&) const = default;
};

// Fails on a system error and for a file last written before 1970.
Result<FileStamp> file_stamp(int fd);

struct VerifiedFileEntry {
    FileStamp stamp;
    std::string sha256;  // as computed, whatever was expected
};

// Compact JSON, keys in this order: {"size","mtime_ns","identity"} and
// {"stamp","sha256"}.
std::string file_stamp_to_json(const FileStamp& stamp);
std::string verified_entry_to_json(const VerifiedFileEntry& entry);

// "verified-files" in the process's data directory; none while the process
// does not know it.
std::optional<std::filesystem::path> verified_files_folder();

// Stores the entry under the SHA-256 of its stamp's JSON, replacing an older
// one. The cache is advisory: a failure is dropped.
void write_verified_entry(const std::filesystem::path& folder, const VerifiedFileEntry& entry);

// Hashes the open file between two stamps and fails when they differ (the
// file changed while it was read). With a cache folder the digest is
// recorded there, for matching and differing files alike.
Result<FileHash> hash_unchanged_file(int fd, const std::optional<std::filesystem::path>& cache_folder,
                                     const HashProgress& progress = {});

}  // namespace norl
