#include "download/download_watchers.h"

#include <limits>
#include <thread>

#include "net/shared_client.h"
#include "platform/system_info.h"
#include "platform/thread_start.h"

namespace norl {
namespace {

// Marks the job interrupted and runs it again, unless meanwhile it left the
// state its watcher waits for or a pause or cancel was asked for (both
// looked at under the job-list lock, with the change).
bool resume_waiting_job(const DownloadManager& manager, const std::string& id, JobState waiting) {
    auto control = job_control(manager, id);
    auto resumed = update_job_when(
        manager, id, /*forced=*/true,
        [&](const Job& job) { return job.state == waiting && !control->pause_requested && !control->cancel_requested; },
        [](Job& job) { job.state = JobState::interrupted; });
    if (resumed) spawn_download_job(manager, id);
    return resumed.has_value();
}

// Rounds of: sleep, look at the job, test the condition.
void watch(const DownloadManager& manager, const std::string& id, JobState waiting, std::chrono::milliseconds round,
           const WatcherSleep& sleep, const std::function<bool(const Job&)>& cleared) {
    for (;;) {
        sleep(round);
        auto job = find_job(manager, id);
        if (!job || job->state != waiting) return;
        if (cleared(*job) && resume_waiting_job(manager, id, waiting)) return;
    }
}

void spawn_watcher(const DownloadManager& manager, std::string_view id,
                   void (*body)(const DownloadManager&, const std::string&, const WatcherSleep&)) {
    // Without a thread the job stays where it is, and the user resumes it.
    auto thread = start_thread([manager, id = std::string(id), body] { body(manager, id, system_watcher_sleep()); });
    if (thread) thread->detach();
}

}  // namespace

WatcherSleep system_watcher_sleep() {
    return [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
}

std::optional<std::uint64_t> space_needed(const Job& job) {
    std::uint64_t missing = 1;
    if (job.bytes_total) missing = std::max<std::uint64_t>(*job.bytes_total > job.bytes_done ? *job.bytes_total - job.bytes_done : 0, 1);
    const std::uint64_t spare = missing / 10;
    if (missing > std::numeric_limits<std::uint64_t>::max() - spare) return std::nullopt;
    return missing + spare;
}

void offline_watcher(const DownloadManager& manager, const std::string& id, const WatcherSleep& sleep) {
    watch(manager, id, JobState::offline, kOfflineRound, sleep, [&](const Job& job) {
        return probe_reachable(manager.egress, job.url, EgressKind::serve_check, "reachability");
    });
}

void disk_space_watcher(const DownloadManager& manager, const std::string& id, const WatcherSleep& sleep) {
    watch(manager, id, JobState::disk_full, kDiskRound, sleep, [](const Job& job) {
        auto needed = space_needed(job);
        return needed && *needed <= free_space_at(job.part_path).value_or(0);
    });
}

void spawn_offline_watcher(const DownloadManager& manager, std::string_view id) {
    spawn_watcher(manager, id, offline_watcher);
}

void spawn_disk_watcher(const DownloadManager& manager, std::string_view id) {
    spawn_watcher(manager, id, disk_space_watcher);
}

}  // namespace norl
