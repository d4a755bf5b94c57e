#pragma once
// One run of a download job: the catalog request with its redirect held
// back, the completion token of that redirect, the storage host (https only,
// with the catalog origin as fallback), resumption of the partial file with
// Range and If-Range, busy servers retried, and the body written into the
// ".part" file with progress, stalls and a full disk told apart.
//
// A run blocks its thread from start to end (run it on a thread of its own,
// never on the endpoint's workers). It changes the job only through the
// manager's updates, saves and announcements, and reads the job's pause and
// cancel switches at least every 100 ms while it waits. What follows the run
// (the next queued job, a watcher, the check of a whole file, a fresh run)
// is left to the caller, as the outcome says.
#include <chrono>
#include <functional>
#include <string>

#include "download/download_manager.h"
#include "download/download_progress.h"

namespace norl {

// Time as a run sees it; tests pass a clock whose long waits take no time.
struct TransferClock {
    std::function<SteadyInstant()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // For Retry-After dates.
    std::function<std::chrono::system_clock::time_point()> wall;
};
TransferClock system_transfer_clock();

enum class TransferEnd {
    gone,       // the job left the list
    stopped,    // the job is paused, cancelled, failed or in hashResume
    offline,    // the job is offline: the offline watcher takes over
    disk_full,  // the job is diskFull: the disk watcher takes over
    restart,    // the partial file was dropped: run the job again, from byte 0
    complete,   // the whole file is on disk: check it (finish_download)
};

struct TransferOutcome {
    TransferEnd end = TransferEnd::gone;
    // For `stopped`: whether the next queued job starts now. A stop found
    // before the run began, or while a failure was being looked into, starts
    // none.
    bool start_next = false;
};

struct TransferRun {
    DownloadManager manager;
    std::string job_id;
    // The catalog service base: a download URL on its origin gets a retry
    // there when the storage host it redirects to cannot be reached.
    std::string catalog_base;
    TransferClock clock = system_transfer_clock();
    // An earlier run of the same task already started the file over from
    // byte 0: a reply that asks for that again is refused instead.
    bool started_over = false;
};

TransferOutcome download_job(const TransferRun& run);

}  // namespace norl
