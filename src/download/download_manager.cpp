/*
 * Implements the manager handle over one shared job list. Every change goes through
 * update_job_when, which edits the job under the job-list lock, stamps it, saves, and announces a
 * copy only after the lock is dropped. apply_state is used by every state change: it clears speed
 * and ETA outside getting and stalled, and it refreshes the byte count and the on-disk flag from
 * the files. Per-job switches and completion tokens sit in their own guarded maps, keyed by job
 * id. At start-up, recover_jobs_at_start puts jobs left running by an earlier process to rest and
 * starts their interrupted checks again.
 */
#include "download/download_manager.h"

#include <cerrno>
#include <system_error>

#include "core/time_text.h"
#include "download/job_names.h"
#include "download/job_paths.h"
#include "platform/fd_io.h"
#include "release_flags.h"
#include "store/store_layout.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

// Any filesystem error, a missing file included, gives none, so apply_state and fail_job keep the
// old byte count instead of resetting it to zero.
std::optional<std::uint64_t> file_length(const std::string& path) {
    std::error_code error;
    auto size = fs::file_size(path, error);
    if (error) return std::nullopt;
    return size;
}

// Only a transfer that is moving or stalled keeps its speed and ETA; every other state shows none.
bool keeps_transfer_figures(JobState state) { return state == JobState::getting || state == JobState::stalled; }

void clear_transfer_figures(Job& job) {
    job.speed_bps = 0;
    job.eta_seconds.reset();
    job.eta_withheld = false;
}

// The fields every state change refreshes from the disk.
void apply_state(Job& job, JobState state) {
    job.state = state;
    if (!keeps_transfer_figures(state)) clear_transfer_figures(job);
    if (auto length = file_length(job.part_path)) job.bytes_done = *length;
    // True when either the partial or the final file exists; fail_job counts only the partial
    // file.
    job.bytes_verified_on_disk = path_exists(job.part_path) || path_exists(job.final_path);
}

Job* find_in(std::vector<Job>& jobs, std::string_view id) {
    for (Job& job : jobs)
        if (job.id == id) return &job;
    return nullptr;
}

// What an earlier process's job becomes at start-up; none when it stays.
std::optional<JobState> resting_state(const Job& job) {
    bool part_exists = path_exists(job.part_path);
    switch (job.state) {
        case JobState::queued:
            // A queued job is paused rather than left queued, so nothing left by an earlier
            // process starts again without a resume.
            return JobState::paused;
        case JobState::connecting:
        case JobState::getting:
        case JobState::stalled:
        case JobState::offline:
        case JobState::disk_full:
        case JobState::interrupted:
        case JobState::hash_resume:
            // Example: a job left in getting whose partial file was deleted becomes
            // partialVanished; if the file is still there it becomes paused.
            return part_exists ? JobState::paused : JobState::partial_vanished;
        case JobState::checking:
            // A check under way is made again when there is a file left to check.
            if (part_exists || path_exists(job.final_path)) return std::nullopt;
            return JobState::partial_vanished;
        // paused, ready, failed and the other resting states stay as they were saved.
        default:
            return std::nullopt;
    }
}

}  // namespace

// Example: both data/headless/downloads.json and data/downloads.json give store_root_in(data), so
// both layouts resolve to one store.
fs::path shared_store_root_for(const fs::path& jobs_file) {
    fs::path data_dir = jobs_file.parent_path();
    if (data_dir.filename() == "headless") data_dir = data_dir.parent_path();
    return store_root_in(data_dir);
}

Result<DownloadManager> load_download_manager(EgressHandle egress, const fs::path& jobs_file,
                                              const fs::path& models_folder, EventSink sink) {
    std::optional<fs::path> store_root;
    // With the flag off, store_root stays empty.
    if (shared_immutable_store_enabled()) store_root = shared_store_root_for(jobs_file);
    auto shared = std::make_shared<DownloadShared>();
    // TRY returns the load failure from here, before any manager exists.
    shared->store = TRY(load_job_store(jobs_file));
    // One form of the folder for every use.
    shared->models_folder.set(models_folder_as_written(models_folder));
    shared->sink = std::move(sink);
    return DownloadManager{std::move(egress), std::move(store_root), std::move(shared)};
}

void install_job_runners(const DownloadManager& manager, JobRunners runners) {
    manager.shared->runners.set(std::move(runners));
}

void install_download_completion_hook(const DownloadManager& manager, std::shared_ptr<ModelsDirContext> context) {
    manager.shared->completion_hook.set(std::move(context));
}

std::vector<Job> list_download_jobs(const DownloadManager& manager) {
    std::lock_guard lock(manager.shared->jobs_mutex);
    // Returns a copy taken under the lock, so callers can read the jobs without holding the lock.
    return manager.shared->store.jobs;
}

std::optional<Job> find_job(const DownloadManager& manager, std::string_view id) {
    std::lock_guard lock(manager.shared->jobs_mutex);
    if (Job* job = find_in(manager.shared->store.jobs, id)) return *job;
    return std::nullopt;
}

fs::path models_dir(const DownloadManager& manager) { return manager.shared->models_folder.get(); }

std::optional<Job> active_job(const DownloadManager& manager) {
    std::lock_guard lock(manager.shared->jobs_mutex);
    for (const Job& job : manager.shared->store.jobs)
        if (in_active_set(job.state)) return job;
    return std::nullopt;
}

std::shared_ptr<JobControl> job_control(const DownloadManager& manager, std::string_view id) {
    return manager.shared->controls.with([&](auto& controls) {
        auto found = controls.find(id);
        // Switches are made on first use even for an unknown id, so a pause or cancel raised early
        // stays stored for later lookups of that id.
        if (found == controls.end()) found = controls.emplace(std::string(id), std::make_shared<JobControl>()).first;
        return found->second;
    });
}

void emit_job_update(const DownloadManager& manager, const Job& job) {
    // Without a sink the update is dropped.
    if (manager.shared->sink) manager.shared->sink(job);
}

std::optional<Job> update_job(const DownloadManager& manager, std::string_view id, bool forced,
                              const std::function<void(Job&)>& change) {
    return update_job_when(manager, id, forced, [](const Job&) { return true; }, change);
}

std::optional<Job> update_job_when(const DownloadManager& manager, std::string_view id, bool forced,
                                   const std::function<bool(const Job&)>& applies,
                                   const std::function<void(Job&)>& change) {
    std::optional<Job> changed;
    {
        std::lock_guard lock(manager.shared->jobs_mutex);
        Job* job = find_in(manager.shared->store.jobs, id);
        // The predicate runs under the same lock as the change, so no other update of the job can
        // come between the test and the edit.
        if (!job || !applies(*job)) return std::nullopt;
        change(*job);
        job->updated_at = now_utc_text();
        changed = *job;
        // The save runs inside the lock, so no other update can change the list between the edit
        // and the write; an unforced save may be skipped by the store's 5 s limit.
        save_download_jobs(manager.shared->store, forced);
    }
    // Announced from the copy after the lock is released, so a sink that calls back into the
    // manager does not block on jobs_mutex.
    emit_job_update(manager, *changed);
    return changed;
}

std::optional<Job> set_job_state(const DownloadManager& manager, std::string_view id, JobState state) {
    return update_job(manager, id, /*forced=*/true, [state](Job& job) { apply_state(job, state); });
}

void pause_job(const DownloadManager& manager, std::string_view id) {
    job_control(manager, id)->pause_requested = true;
    auto job = find_job(manager, id);
    // A queued job is moved to paused here; for other states, only the raised switch is left for
    // the job's task to act on.
    if (job && job->state == JobState::queued) set_job_state(manager, id, JobState::paused);
}

std::optional<Job> fail_job(const DownloadManager& manager, std::string_view id, std::string reason) {
    return update_job(
        manager, id, /*forced=*/true,
        [&](Job& job) {
            job.state = JobState::failed;
            job.strikes += 1;
            job.fail_reason = std::move(reason);
            if (auto length = file_length(job.part_path)) job.bytes_done = *length;
            clear_transfer_figures(job);
            // Only the partial file counts: a final file may be an older one.
            job.bytes_verified_on_disk = path_exists(job.part_path);
        });
}

bool remove_part_file_or_fail(const DownloadManager& manager, const Job& job) {
    auto removed = remove_file(job.part_path);
    // A successful removal or an already-missing file (ENOENT) both count as removed; any other
    // error fails the job with the path and the system's message.
    if (removed || removed.error().sys_errno == ENOENT) return true;
    fail_job(manager, job.id, "couldn't remove the partial file " + job.part_path + ": " + removed.error().message);
    return false;
}

bool drop_part_file(const DownloadManager& manager, const Job& job) {
    if (!remove_part_file_or_fail(manager, job)) return false;
    // The update's result is ignored: a job that is gone from the list leaves nothing to clear.
    update_job(manager, job.id, /*forced=*/true, [](Job& dropped) {
        dropped.bytes_done = 0;
        dropped.resumable = false;
        dropped.resumed_at_pct.reset();
        dropped.etag.reset();
        dropped.bytes_verified_on_disk = false;
    });
    return true;
}

std::optional<Job> set_job_bytes_done(const DownloadManager& manager, std::string_view id, std::uint64_t bytes) {
    // Unforced, so frequent progress updates do not force a write of the jobs file each time.
    return update_job(manager, id, /*forced=*/false, [&](Job& job) { job.bytes_done = bytes; });
}

bool apply_requested_stop(const DownloadManager& manager, std::string_view id) {
    auto control = job_control(manager, id);
    // Cancel wins over pause when both switches are raised.
    if (control->cancel_requested) return set_job_state(manager, id, JobState::cancelled).has_value();
    if (control->pause_requested) return set_job_state(manager, id, JobState::paused).has_value();
    return false;
}

void keep_completion_token(const DownloadManager& manager, std::string_view id, std::optional<std::string> token) {
    manager.shared->completion_tokens.with([&](auto& tokens) {
        auto found = tokens.find(id);
        // A present token inserts or overwrites the stored one; none erases any token kept for the
        // id.
        if (!token) {
            if (found != tokens.end()) tokens.erase(found);
        } else if (found != tokens.end()) {
            found->second = std::move(*token);
        } else {
            tokens.emplace(std::string(id), std::move(*token));
        }
    });
}

std::optional<std::string> take_completion_token(const DownloadManager& manager, std::string_view id) {
    return manager.shared->completion_tokens.with([&](auto& tokens) -> std::optional<std::string> {
        auto found = tokens.find(id);
        if (found == tokens.end()) return std::nullopt;
        std::string token = std::move(found->second);
        // The token is erased as it is returned, so a second call for the same id gets none.
        tokens.erase(found);
        return token;
    });
}

void recover_jobs_at_start(const DownloadManager& manager) {
    std::vector<Job> changed;
    std::vector<std::string> checks;
    {
        std::lock_guard lock(manager.shared->jobs_mutex);
        for (Job& job : manager.shared->store.jobs) {
            auto state = resting_state(job);
            if (!state) {
                // A check left in checking keeps its state and is only collected here, to be
                // started again below.
                if (job.state == JobState::checking) checks.push_back(job.id);
                continue;
            }
            // Raises the pause switch as well as setting the state, so a task that looks at the
            // switch for this id stops.
            job_control(manager, job.id)->pause_requested = true;
            apply_state(job, *state);
            // Resting jobs no longer wait behind another job, so their queue link is cleared.
            job.queued_behind.reset();
            job.updated_at = now_utc_text();
            changed.push_back(job);
        }
        // One forced save covers all the changes, and only when at least one job changed.
        if (!changed.empty()) save_download_jobs(manager.shared->store, /*forced=*/true);
    }
    // Announcements and check spawns come only after the lock is released, keeping the rule that
    // no manager lock is held across an announcement or a spawn.
    for (const Job& job : changed) emit_job_update(manager, job);
    for (const std::string& id : checks) spawn_verify_job(manager, id);
}

}  // namespace norl
