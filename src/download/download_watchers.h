#pragma once
// Two watchers bring a stopped download back by themselves: the offline
// watcher probes the download's service every 10 s until it answers, the
// disk watcher measures the free space every 5 s until the rest of the file
// fits with a tenth to spare. Then the job becomes interrupted and runs
// again. A watcher ends as soon as its job leaves the state it waits for.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "download/download_manager.h"

namespace norl {

// How a watcher waits between its rounds; tests pass one that takes no time.
using WatcherSleep = std::function<void(std::chrono::milliseconds)>;
WatcherSleep system_watcher_sleep();

inline constexpr std::chrono::seconds kOfflineRound{10};
inline constexpr std::chrono::seconds kDiskRound{5};

// Start the watcher on a thread of its own and return at once.
void spawn_offline_watcher(const DownloadManager& manager, std::string_view id);
void spawn_disk_watcher(const DownloadManager& manager, std::string_view id);

// The watchers' bodies; they return when their job has left the state they
// wait for, or after they have started its rerun.
void offline_watcher(const DownloadManager& manager, const std::string& id, const WatcherSleep& sleep);
void disk_space_watcher(const DownloadManager& manager, const std::string& id, const WatcherSleep& sleep);

// The free bytes the rest of the job's file needs: what is missing (at least
// 1), plus a tenth; none when that does not fit in 64 bits.
std::optional<std::uint64_t> space_needed(const Job& job);

}  // namespace norl
