/*
 * Measures how fast a model's folder reads 1 MiB blocks at scattered offsets and keeps the speed
 * per canonical folder path in disk-speed.json. ensure_disk_speed checks the cache, claims the
 * folder in a process-wide set so that only one probe per folder runs at a time, and starts a
 * detached thread. probe_disk_speed writes a probe file, reads it back uncached with a stride
 * coprime to the block count for up to three seconds, deletes it, stores the speed and releases
 * the claim. Each store rewrites the whole file and drops entries older than the maximum age.
 */
#include "engine/disk_speed.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <system_error>

#include "core/json.h"
#include "core/json_record.h"
#include "core/stored_file_caps.h"
#include "core/time_text.h"
#include "core/utf8.h"
#include "platform/fd_io.h"
#include "platform/private_files.h"
#include "platform/plain_files.h"
#include "platform/thread_start.h"

namespace norl {

namespace fs = std::filesystem;

template <RecordOf<DiskSpeedEntry> R, class Visit>
void visit_fields(R& entry, Visit&& visit) {
    visit("measured_at", entry.measured_at, Presence::required);
    visit("random_read_mbps", entry.random_read_mbps, Presence::required);
}

namespace {

// Reading rejects any other schema number, so changing this discards every stored entry.
constexpr std::uint32_t kSchema = 2;
constexpr std::size_t kBlock = 1u << 20;
constexpr std::size_t kSector = 4096;
// A file under 4 MiB, fewer than four blocks, is refused rather than measured.
constexpr std::uint64_t kMinProbeBytes = 4u << 20;

// The folders whose probe runs now, in this process.
struct ProbesInFlight {
    std::mutex lock;
    std::set<std::string> keys;
};

// Never destroyed: a detached probe may still be finishing while the process
// runs its exit handlers.
ProbesInFlight& probes_in_flight() {
    // Allocated on the heap and never deleted, so the static is never destroyed.
    static auto* probes = new ProbesInFlight;
    return *probes;
}

bool claim_probe(const std::string& key) {
    std::lock_guard guard(probes_in_flight().lock);
    // insert reports false when the key is already present, so a second claim for the same folder
    // fails until release_probe runs.
    return probes_in_flight().keys.insert(key).second;
}

void release_probe(const std::string& key) {
    std::lock_guard guard(probes_in_flight().lock);
    probes_in_flight().keys.erase(key);
}

std::uint64_t age(const DiskSpeedEntry& entry, std::uint64_t now) {
    // A measured_at in the future counts as age 0, so such an entry stays fresh.
    return now > entry.measured_at ? now - entry.measured_at : 0;
}

// A buffer of one block whose start is aligned for uncached reads.
class AlignedBlock {
public:
    // The kSector spare bytes let data() move the start forward to a multiple of kSector while
    // still leaving kBlock bytes behind it.
    AlignedBlock() : storage_(new char[kBlock + kSector]) {}
    char* data() {
        auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
        // Example: an address 100 bytes past a multiple of 4096 moves forward by 3996; an address
        // already aligned moves by 0 because of the outer modulo.
        return storage_.get() + (kSector - address % kSector) % kSector;
    }

private:
    std::unique_ptr<char[]> storage_;
};

Result<void> write_probe_file(const fs::path& path) {
    UniqueFd fd = TRY(create_for_writing(path));
    std::string block(kBlock, static_cast<char>(0xCD));
    // Writes kDiskProbeFileBytes / kBlock = 256 blocks of 1 MiB.
    for (std::uint64_t written = 0; written < kDiskProbeFileBytes; written += kBlock) {
        TRY(write_all(fd.get(), block));
    }
    // The data is flushed before any timing starts, so the reads measure what is stored on disk.
    return flush_to_disk(fd.get());
}

Result<double> measure_random_reads(const fs::path& path) {
    UniqueFd fd = TRY(open_uncached_for_reading(path));
    FileFacts facts = TRY(file_facts(fd.get()));
    if (facts.size < kMinProbeBytes) return fail("Probe file too small.");
    AlignedBlock window;
    std::uint64_t blocks = facts.size / kBlock;
    std::uint64_t stride = probe_stride(facts.size);
    std::uint64_t position = 0, remaining = blocks, total = 0;
    auto start = std::chrono::steady_clock::now();
    // Stops after three seconds, at a read of 0 bytes, or once every block has been read a single
    // time.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        // Example with 256 blocks and stride 129: reads go to blocks 129, 2, 131, 4 and onward;
        // block 0 comes last, and no block repeats before all 256 are read.
        position = (position + stride) % blocks;
        std::size_t got = TRY(read_at(fd.get(), position * kBlock, window.data(), kBlock));
        if (got == 0) break;
        total += got;
        if (--remaining == 0) break;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (total == 0) return fail("Nothing was read.");
    // Dividing by kBlock turns bytes per second into MiB per second; the 1 ms floor keeps the
    // divisor above zero.
    return static_cast<double>(total) / std::max(seconds, 0.001) / kBlock;
}

Result<void> store_speed(const std::string& key, double mbps, const std::optional<fs::path>& data_dir) {
    auto path = disk_speed_cache_path(data_dir);
    if (!path) return fail("No cache folder.");
    auto entries = read_disk_speed_cache(data_dir);
    std::uint64_t now = now_unix_seconds();
    // Stale entries of every folder are pruned at each store, not only the one being written.
    std::erase_if(entries, [&](const auto& item) { return age(item.second, now) > kDiskSpeedMaxAge; });
    entries[key] = DiskSpeedEntry{now, mbps};
    OrderedJson volumes = OrderedJson::object();
    for (const auto& [folder, entry] : entries) volumes[folder] = to_json_value(entry);
    OrderedJson file = {{"schema", kSchema}, {"volumes", std::move(volumes)}};
    // data_dir holds a value here, because a path exists only when data_dir has one.
    TRY(ensure_private_dir(*data_dir));
    return atomic_write(*path, dump_pretty(file));
}

}  // namespace

std::optional<fs::path> disk_speed_cache_path(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    return *data_dir / "disk-speed.json";
}

std::map<std::string, DiskSpeedEntry> read_disk_speed_cache(const std::optional<fs::path>& data_dir) {
    std::map<std::string, DiskSpeedEntry> entries;
    auto path = disk_speed_cache_path(data_dir);
    if (!path) return entries;
    auto bytes = read_whole_file(*path, kMaxCacheFileBytes);
    auto parsed = bytes ? parse_json(*bytes) : std::unexpected(bytes.error());
    if (!parsed || !parsed->is_object()) return entries;
    auto schema = parsed->find("schema");
    auto volumes = parsed->find("volumes");
    std::uint32_t schema_number = 0;
    std::string trail;
    // The schema must be present and exactly kSchema, and volumes must be an object; otherwise the
    // result is empty.
    if (schema == parsed->end() || !read_json_value(*schema, schema_number, trail) || schema_number != kSchema ||
        volumes == parsed->end() || !volumes->is_object()) {
        return entries;
    }
    for (const auto& [key, value] : volumes->items()) {
        auto entry = read_json_as<DiskSpeedEntry>(value);
        // One malformed volume discards all of them, as in the backend-choice file.
        if (!entry) return {};
        entries.emplace(key, *entry);
    }
    return entries;
}

bool is_fresh(const DiskSpeedEntry& entry, std::uint64_t now) {
    // NaN, zero or negative speeds are never fresh, so such an entry leads to a new probe.
    return std::isfinite(entry.random_read_mbps) && entry.random_read_mbps > 0 && age(entry, now) <= kDiskSpeedMaxAge;
}

std::string disk_folder_key(const fs::path& folder) {
    std::error_code error;
    // Resolving the path makes a symlinked or ".."-containing path map to the same key as the real
    // folder.
    fs::path canonical = fs::canonical(folder, error);
    return utf8_lossy((error ? folder : canonical).native());
}

std::uint64_t probe_stride(std::uint64_t file_size) {
    std::uint64_t blocks = file_size / kBlock;
    // The search starts just past half the block count, so that consecutive reads land far apart.
    // For 256 blocks it tries 129 first, and gcd(129, 256) = 1. For 4 blocks it takes 3. With one
    // block no candidate is tried and the stride is 1.
    std::uint64_t first = file_size / (2 * kBlock) + 1;
    for (std::uint64_t candidate = first; candidate < std::max(first, blocks); ++candidate) {
        if (std::gcd(candidate, blocks) == 1) return candidate;
    }
    return 1;
}

DiskSpeedAction ensure_disk_speed(const fs::path& model_path, const std::optional<fs::path>& data_dir) {
    // Relative paths and paths containing NUL are refused before anything touches the file system.
    if (!model_path.is_absolute() || has_nul(model_path)) return DiskSpeedAction::no_folder;
    auto facts = path_facts(model_path);
    // A directory given as the model path is probed itself; a file's parent folder is probed
    // otherwise.
    fs::path folder = facts && facts->directory ? model_path : model_path.parent_path();
    auto folder_facts = path_facts(folder);
    if (!folder_facts || !folder_facts->directory) return DiskSpeedAction::no_folder;
    std::string key = disk_folder_key(folder);
    auto cached = read_disk_speed_cache(data_dir);
    if (auto it = cached.find(key); it != cached.end() && is_fresh(it->second, now_unix_seconds())) {
        return DiskSpeedAction::fresh;
    }
    // The claim is taken before the thread starts, so a second load of the same folder sees
    // running instead of starting another probe.
    if (!claim_probe(key)) return DiskSpeedAction::running;
    // The lambda captures by value, because the detached thread outlives this call and its
    // arguments.
    auto probe = start_named_thread("qm-disk-speed",
                                    [folder, key, data_dir] {
                                        // Its outcome is the cache entry it stores, or none.
                                        ignore_failure(probe_disk_speed(folder, key, data_dir));
                                    });
    // Releasing the claim here lets a later load try again.
    if (!probe) {
        release_probe(key);
        return DiskSpeedAction::thread_failed;
    }
    probe->detach();
    return DiskSpeedAction::started;
}

Result<double> probe_disk_speed(const fs::path& folder, const std::string& key, const std::optional<fs::path>& data_dir) {
    fs::path probe = folder / kDiskProbeFileName;
    // The lambda is invoked at once so that TRY returns only from the lambda; the file removal and
    // the claim release below still run when writing or reading fails.
    auto measured = [&]() -> Result<double> {
        TRY(write_probe_file(probe));
        return measure_random_reads(probe);
    }();
    // A probe file left behind is written over by the next probe of the folder.
    ignore_failure(remove_file(probe));
    auto stored = measured ? store_speed(key, *measured, data_dir) : Result<void>();
    // The claim is released only after the store, so a concurrent caller either finds the claim or
    // the fresh entry and never starts a duplicate probe.
    release_probe(key);
    // A measurement error is returned ahead of any store error.
    if (!measured) return measured;
    if (!stored) return std::unexpected(stored.error());
    return *measured;
}

}  // namespace norl
