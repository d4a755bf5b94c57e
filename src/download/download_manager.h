#pragma once
// The one owner of the download jobs in host mode. A `DownloadManager` is a
// handle: copies share the job list, the switches, the models folder, the
// hook slot and the job tasks.
//
// Every change of a job goes through the manager: it takes the job-list lock,
// changes the job, saves `downloads.json`, releases the lock and only then
// announces the change. No lock of the manager is held across a wait, a
// spawn or an announcement.
#include <atomic>
#include <condition_variable>
#include <cstdint>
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
#include "download/catalog_plan.h"
#include "download/completion_report.h"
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

struct DownloadManager;

// The body of one task of a job: a run of the transfer, or a check of the
// saved file. It runs on a thread of its own, so it may block, and it
// changes the job only through the manager.
using JobTaskBody = std::function<void(const DownloadManager& manager, const std::string& id)>;

struct JobRunners {
    JobTaskBody transfer;  // what `spawn_download_job` runs
    JobTaskBody check;     // what `spawn_verify_job` runs
};

// The tasks that run now, one at most per job. A start asked for while the
// job's task still runs is kept and made when that task ends, if the job
// then still waits for it.
struct JobTasks {
    enum class Kind { transfer, check };
    std::mutex mutex;
    std::condition_variable ended;
    std::map<std::string, std::optional<Kind>, std::less<>> live;  // job id → start asked for meanwhile
};

struct DownloadShared {
    std::mutex jobs_mutex;  // the job-list lock
    JobStore store;
    Guarded<std::map<std::string, std::shared_ptr<JobControl>, std::less<>>> controls;
    Guarded<std::filesystem::path> models_folder;
    EventSink sink;
    // The models-folder context the library completion hook works on; empty
    // until the host set-up installs it.
    Guarded<std::shared_ptr<ModelsDirContext>> completion_hook;
    Guarded<JobRunners> runners;
    JobTasks tasks;
    // Where and whether finished downloads are reported; empty in this
    // program.
    Guarded<std::optional<CompletionReportSetting>> completion_report;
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
// Fails only when this machine could not read the file for want of
// descriptors or memory, which lasted through a few tries.
Result<DownloadManager> load_download_manager(EgressHandle egress, const std::filesystem::path& jobs_file,
                                              const std::filesystem::path& models_folder, EventSink sink);

// Gives the manager what its job tasks run; replaces the earlier runners.
void install_job_runners(const DownloadManager& manager, JobRunners runners);

// Gives the manager the library completion hook, bound to the models-folder
// context; replaces an earlier one.
void install_download_completion_hook(const DownloadManager& manager, std::shared_ptr<ModelsDirContext> context);

// Copies of all jobs, in list order.
std::vector<Job> list_download_jobs(const DownloadManager& manager);
std::optional<Job> find_job(const DownloadManager& manager, std::string_view id);
std::filesystem::path models_dir(const DownloadManager& manager);
// The first job in list order whose state is in the active set.
std::optional<Job> active_job(const DownloadManager& manager);

// The job's switches, made on first use (also for an id not in the list).
std::shared_ptr<JobControl> job_control(const DownloadManager& manager, std::string_view id);

// Hands a copy of a changed job to the event sink.
void emit_job_update(const DownloadManager& manager, const Job& job);

// The one way a job changes: under the job-list lock finds the job, lets
// `change` edit it, renews `updatedAt` and saves (an unforced save at most
// every 5 s); then announces the changed copy and returns it. None for an
// unknown id.
std::optional<Job> update_job(const DownloadManager& manager, std::string_view id, bool forced,
                              const std::function<void(Job&)>& change);
// The same, only when `applies` holds for the job as it is under the lock;
// otherwise nothing changes and none is returned.
std::optional<Job> update_job_when(const DownloadManager& manager, std::string_view id, bool forced,
                                   const std::function<bool(const Job&)>& applies,
                                   const std::function<void(Job&)>& change);

// Sets the state, refreshes the byte count from the disk, saves and
// announces. The changed job, or none for an unknown id.
std::optional<Job> set_job_state(const DownloadManager& manager, std::string_view id, JobState state);

// Raises the job's pause switch; a queued job becomes paused at once.
void pause_job(const DownloadManager& manager, std::string_view id);

// A pull of the pinned file: joins a matching job in progress, resumes or
// re-checks a matching stopped one, starts a matching one whose bytes were
// wrong (mismatch, hashResume, checkFailed) over from byte 0, or creates a
// job. Never fails.
Job start_cli_download(const DownloadManager& manager, const PinnedDownload& pinned);
// A new managed job, started when no job is active, else queued behind the
// active one. `fresh` makes the final name avoid every file and job of that
// name, not only other artifacts' jobs.
Job create_download_job(const DownloadManager& manager, const PinnedDownload& pinned, bool fresh);
// Starts or queues a stopped job; a job in the active set is left as it is.
std::optional<Job> resume_download_job(const DownloadManager& manager, std::string_view id);
// Starts a stopped job again from byte 0: its partial file is removed and
// its resume figures cleared, then it is started or queued as a resume is.
// A partial file that cannot be removed fails the job instead.
std::optional<Job> restart_download_job(const DownloadManager& manager, std::string_view id);
// Checks the job's saved file again (partialVanished when no file is left).
std::optional<Job> spawn_verify_job(const DownloadManager& manager, std::string_view id);
// Starts the first queued job when no job is active.
void start_next_queued(const DownloadManager& manager);
// Starts a run of the transfer for the job on a task of its own.
void spawn_download_job(const DownloadManager& manager, std::string_view id);

// Waits until no job task runs, at most `limit`. True when none runs.
bool wait_for_job_tasks(const DownloadManager& manager, std::chrono::milliseconds limit);

// Fails the job with a reason: one more strike, the figures cleared, the
// byte count refreshed from the partial file.
std::optional<Job> fail_job(const DownloadManager& manager, std::string_view id, std::string reason);

// Removes the job's partial file; one that is already gone counts as
// removed. When it cannot be removed, the job fails with a reason that names
// the file and the system's error, and false is returned: whatever meant to
// drop the bytes must not go on as if they were gone, since a later run
// would resume them or append to them.
bool remove_part_file_or_fail(const DownloadManager& manager, const Job& job);
// Removes the job's partial file as above, then clears what the job knew of
// it (byte count, resume figures, etag): its next run asks for the whole
// file. False when the file stays and the job failed.
bool drop_part_file(const DownloadManager& manager, const Job& job);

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
// paused, or partialVanished when their partial file is gone; a check under
// way is made again.
void recover_jobs_at_start(const DownloadManager& manager);

}  // namespace norl
