#pragma once
// The one owner of the download jobs in host mode. A `DownloadManager` is a
// handle: copies share the job list, the switches, the models folder and the
// hook slot.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/single_flight.h"
#include "download/download_job.h"
#include "download/jobs_file.h"
#include "net/shared_client.h"
#include "store/models_dir_context.h"

namespace norl {

// The switches one job's run and check look at.
struct JobControl {
    std::atomic<bool> pause_requested{false};
    std::atomic<bool> cancel_requested{false};
};

// Receives a copy of every changed job.
using EventSink = std::function<void(const Job&)>;

struct DownloadShared {
    std::mutex jobs_mutex;  // the job-list lock
    JobStore store;
    Guarded<std::map<std::string, std::shared_ptr<JobControl>, std::less<>>> controls;
    Guarded<std::filesystem::path> models_folder;
    EventSink sink;
    // The models-folder context the library completion hook works on; empty
    // until the host set-up installs it.
    Guarded<std::shared_ptr<ModelsDirContext>> completion_hook;
    // The re-checks of ready jobs' files, one per job at a time.
    SingleFlight<std::optional<Job>> ready_checks;
    // The catalog's completion token of each job, kept by its transfer until
    // the job's file is checked.
    Guarded<std::map<std::string, std::string, std::less<>>> completion_tokens;
};

struct DownloadManager {
    EgressHandle egress;  // every request of a download is recorded through it
    // The shared model store, only while the release flag
    // sharedImmutableStore is on.
    std::optional<std::filesystem::path> store_root;
    std::shared_ptr<DownloadShared> shared;
};

// Where the shared store lies for a jobs file: beside it in "shared-store/v1",
// or beside its folder when that folder is named "headless".
std::filesystem::path shared_store_root_for(const std::filesystem::path& jobs_file);

// Reads the jobs of `downloads.json` (none when it is missing or broken).
DownloadManager load_download_manager(EgressHandle egress, const std::filesystem::path& jobs_file,
                                      const std::filesystem::path& models_folder, EventSink sink);

// Gives the manager the library completion hook, bound to the models-folder
// context; replaces an earlier one.
void install_download_completion_hook(const DownloadManager& manager, std::shared_ptr<ModelsDirContext> context);

// Copies of all jobs, in list order.
std::vector<Job> list_download_jobs(const DownloadManager& manager);
std::optional<Job> find_job(const DownloadManager& manager, std::string_view id);
std::filesystem::path models_dir(const DownloadManager& manager);

// The job's switches, made on first use (also for an id not in the list).
std::shared_ptr<JobControl> job_control(const DownloadManager& manager, std::string_view id);

// Raises the job's pause switch; a queued job becomes paused at once.
void pause_job(const DownloadManager& manager, std::string_view id);

// The one way a job changes: `change` runs on the job under the job-list
// lock, updatedAt is renewed, the list saved (an unforced save may be
// skipped, see save_download_jobs) and, after the lock is released, the copy
// announced. The changed job, or none for an unknown id.
std::optional<Job> update_job(const DownloadManager& manager, std::string_view id, bool forced,
                              const std::function<void(Job&)>& change);

// Hands a copy of a changed job to the event sink.
void emit_job_update(const DownloadManager& manager, const Job& job);

// Sets the state, refreshes the byte count from the disk, saves and
// announces. The changed job, or none for an unknown id.
std::optional<Job> set_job_state(const DownloadManager& manager, std::string_view id, JobState state);

// Fails the job with a reason: one more strike, the figures cleared, the
// byte count refreshed from the partial file.
std::optional<Job> fail_job(const DownloadManager& manager, std::string_view id, std::string reason);

// The byte count alone (an unforced save).
std::optional<Job> set_job_bytes_done(const DownloadManager& manager, std::string_view id, std::uint64_t bytes);

// Applies a raised switch: cancelled when cancel is requested, else paused
// when pause is. True when it changed the state.
bool apply_requested_stop(const DownloadManager& manager, std::string_view id);

// Keeps the job's completion token (none removes it).
void keep_completion_token(const DownloadManager& manager, std::string_view id, std::optional<std::string> token);
// Removes and returns the job's completion token.
std::optional<std::string> take_completion_token(const DownloadManager& manager, std::string_view id);

// Brings jobs that an earlier process left running or waiting to rest:
// paused, or partialVanished when their partial file is gone.
void recover_jobs_at_start(const DownloadManager& manager);

}  // namespace norl
