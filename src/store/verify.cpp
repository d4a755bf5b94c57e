/*
 * Hashes an open model file only when its stamp (size, last-write time and identity) is the same
 * before and after the read, and can record each such hash in a cache folder. file_stamp supplies
 * both that comparison and the cache key, so file_stamp_to_json must give identical text for
 * identical stamps, and the entry's file name depends on it.
 */
#include "store/verify.h"

#include <limits>

#include "core/ascii.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/process_data_dir.h"
#include "core/utf8.h"
#include "platform/fd_io.h"
#include "platform/private_files.h"

namespace norl {
namespace {

constexpr std::string_view kDigestPrefix = "sha256:";

// Builds the six numbers of FileStamp::identity: device, inode split into high and low 32-bit
// halves, creation time split the same way, then change time; for example, inode 0x100000005 is
// written as "1:5".
std::string identity_text(const FileFacts& facts, const FileTimes& times) {
    auto high = [](std::uint64_t value) { return std::to_string(value >> 32); };
    auto low = [](std::uint64_t value) { return std::to_string(value & 0xffffffffu); };
    const auto born = static_cast<std::uint64_t>(times.born_ns);
    return std::to_string(facts.device) + ":" + high(facts.inode) + ":" + low(facts.inode) + ":" + high(born) + ":" +
           low(born) + ":" + std::to_string(times.changed_ns);
}

}  // namespace

// Unlike normalize_sha256_hex, a leading "sha256:" is removed after trimming and lower-casing, so
// " SHA256:AB…" with 64 hex digits becomes the bare digits.
std::optional<std::string> strip_sha256_prefix(std::string_view text) {
    std::string digest = ascii_lower(trim_unicode_space(text));
    if (digest.starts_with(kDigestPrefix)) digest.erase(0, kDigestPrefix.size());
    if (!is_sha256_hex(digest)) return std::nullopt;
    return digest;
}

// Reads the file's facts before its times; a failure of either call is passed on unchanged.
Result<FileStamp> file_stamp(int fd) {
    const FileFacts facts = TRY(file_facts(fd));
    // Refusing negative times keeps mtime_ns a non-negative decimal, as its declaration states.
    if (facts.modified_ns < 0) return fail("file was last written before 1970", EINVAL);
    const FileTimes times = TRY(file_times(fd));
    return FileStamp{facts.size, std::to_string(facts.modified_ns), identity_text(facts, times)};
}

std::string file_stamp_to_json(const FileStamp& stamp) {
    OrderedJson json;
    json["size"] = stamp.size;
    json["mtime_ns"] = stamp.mtime_ns;
    json["identity"] = stamp.identity;
    return dump_compact(json);
}

std::string verified_entry_to_json(const VerifiedFileEntry& entry) {
    // The stamp's text is spliced in as written, so that the entry holds the
    // very bytes its name is the digest of.
    return "{\"stamp\":" + file_stamp_to_json(entry.stamp) + ",\"sha256\":" + dump_compact(OrderedJson(entry.sha256)) +
           "}";
}

std::optional<std::filesystem::path> verified_files_folder() {
    auto data_dir = process_data_dir();
    if (!data_dir) return std::nullopt;
    return *data_dir / "verified-files";
}

void write_verified_entry(const std::filesystem::path& folder, const VerifiedFileEntry& entry) {
    // The entry's name is derived from the stamp alone, so a second hash of the same unchanged
    // file state overwrites the earlier entry rather than adding one.
    const auto path = folder / (sha256_hex(file_stamp_to_json(entry.stamp)) + ".json");
    // Dropped on purpose: the entry only spares hashing the same unchanged
    // file again, and without it the next check hashes the file anew.
    ignore_failure(atomic_write(path, verified_entry_to_json(entry), TempName{.prefix = ".tmp", .suffix = ""}));
}

Result<FileHash> hash_unchanged_file(int fd, const std::optional<std::filesystem::path>& cache_folder,
                                     const HashProgress& progress) {
    // The stamp is taken before hashing, so a write that lands during the read changes the later
    // stamp.
    const FileStamp before = TRY(file_stamp(fd));
    FileHash hashed = TRY(hash_open_file(fd, progress));
    auto after = file_stamp(fd);
    // A second stamp that cannot be read counts as a change too, so no digest is returned without
    // a confirmed unchanged state.
    if (!after || *after != before) return fail("file changed during verification");
    // The entry is keyed by the stamp from before the read, which equals the stamp from after it
    // at this point.
    if (cache_folder) write_verified_entry(*cache_folder, VerifiedFileEntry{before, hashed.sha256});
    return hashed;
}

}  // namespace norl
