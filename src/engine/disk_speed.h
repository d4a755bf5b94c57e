#pragma once
// How fast a model's folder reads at random, measured in the background at
// most once per folder at a time and remembered for 30 days in
// disk-speed.json in the data directory. Nothing here ever delays or breaks a
// model load.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/result.h"

namespace norl {

struct DiskSpeedEntry {
    std::uint64_t measured_at = 0;  // Unix seconds
    double random_read_mbps = 0;    // MiB per second of 1 MiB reads at scattered places
};

inline constexpr std::uint64_t kDiskSpeedMaxAge = 2592000;  // 30 days
inline constexpr std::uint64_t kDiskProbeFileBytes = 256ull << 20;
inline constexpr const char* kDiskProbeFileName = ".qm-disk-speed-probe.bin";

std::optional<std::filesystem::path> disk_speed_cache_path(const std::optional<std::filesystem::path>& data_dir);

// Folder key -> entry; empty when there is no data directory or the file is
// missing, unreadable, invalid or not of schema 2.
std::map<std::string, DiskSpeedEntry> read_disk_speed_cache(const std::optional<std::filesystem::path>& data_dir);

bool is_fresh(const DiskSpeedEntry& entry, std::uint64_t now);

// The folder's canonical path as UTF-8, or the path itself when it cannot be
// resolved.
std::string disk_folder_key(const std::filesystem::path& folder);

enum class DiskSpeedAction {
    no_folder,      // the path is not absolute or its folder does not exist
    fresh,          // a measurement of at most 30 days exists
    running,        // this folder's probe is already running
    started,        // a probe thread was started
    thread_failed,  // no thread could be started
};

// Starts a probe of the model's folder on the thread "qm-disk-speed" unless a
// fresh measurement exists or one is running. Returns at once.
DiskSpeedAction ensure_disk_speed(const std::filesystem::path& model_path,
                                  const std::optional<std::filesystem::path>& data_dir);

// The probe itself: writes a 256 MiB file into the folder, reads it back for
// about three seconds, deletes it and stores the speed. Returns the speed
// stored, or what went wrong.
Result<double> probe_disk_speed(const std::filesystem::path& folder, const std::string& key,
                                const std::optional<std::filesystem::path>& data_dir);

// The step between scattered 1 MiB blocks: coprime with the block count, so
// that every block is visited once before any repeats.
std::uint64_t probe_stride(std::uint64_t file_size);

}  // namespace norl
