// Starting work on jobs: pulls, new jobs, resumption, re-checks, the queue
// of one active job, and the tasks that run them, one at most per job.
#include <system_error>

#include "core/ascii.h"
#include "core/digest.h"
#include "core/time_text.h"
#include "download/download_manager.h"
#include "download/job_names.h"
#include "download/job_paths.h"
#include "platform/private_files.h"
#include "platform/thread_start.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

using TaskKind = JobTasks::Kind;

constexpr std::string_view kTaskNotStarted = "Could not start the download task. Try again shortly.";

// A managed job of the same artifact, file and URL with the pinned digest.
bool matches_pin(const Job& job, const PinnedDownload& pinned) {
    return job.managed && job.program_id == pinned.program_id && job.file_name == pinned.file_name &&
           job.url == pinned.url && job.expected_sha256 &&
           equals_ignoring_ascii_case(*job.expected_sha256, pinned.expected_sha256);
}

bool reusable(JobState state) {
    return state == JobState::paused || state == JobState::failed || state == JobState::ready;
}

// A job whose bytes are known to be wrong or unusable: a pull fetches its
// file again from byte 0 under the same names, so that repeated pulls never
// leave a second full-size file of one artifact.
bool starts_over(JobState state) {
    return state == JobState::mismatch || state == JobState::hash_resume || state == JobState::check_failed;
}

// Whether a start that was asked for while the job's task still ran is
// still wanted once that task has ended.
bool job_waits_for(TaskKind kind, JobState state) {
    if (kind == TaskKind::check) return state == JobState::checking;
    return state == JobState::queued || state == JobState::connecting || state == JobState::interrupted;
}

void run_job_tasks(const DownloadManager& manager, const std::string& id, TaskKind kind) {
    JobTasks& tasks = manager.shared->tasks;
    // A kind and a flag rather than an optional kind: GCC 12 at -O3 reads the
    // optional's value as maybe uninitialized (-Wmaybe-uninitialized).
    TaskKind next = kind;
    bool wanted = true;
    for (;;) {
        if (wanted) {
            JobRunners runners = manager.shared->runners.get();
            const JobTaskBody& body = next == TaskKind::check ? runners.check : runners.transfer;
            if (body) body(manager, id);
        }
        std::optional<TaskKind> asked;
        {
            std::lock_guard lock(tasks.mutex);
            auto live = tasks.live.find(id);
            asked = std::exchange(live->second, std::nullopt);
            if (!asked) {
                tasks.live.erase(live);
                tasks.ended.notify_all();
                return;
            }
        }
        auto job = find_job(manager, id);
        next = *asked;
        wanted = job && job_waits_for(next, job->state);
    }
}

// Runs the job's task on a thread of its own, unless the job has a live
// task already: then the start is kept for when that task ends, so that two
// tasks never work on one job (and never append to one partial file).
void start_job_task(const DownloadManager& manager, std::string_view id, TaskKind kind) {
    JobTasks& tasks = manager.shared->tasks;
    {
        std::lock_guard lock(tasks.mutex);
        auto [live, inserted] = tasks.live.try_emplace(std::string(id));
        if (!inserted) {
            live->second = kind;
            return;
        }
    }
    auto thread = start_named_thread("norl-download",
                                     [manager, job_id = std::string(id), kind] { run_job_tasks(manager, job_id, kind); });
    if (thread) {
        thread->detach();
        return;
    }
    {
        std::lock_guard lock(tasks.mutex);
        tasks.live.erase(tasks.live.find(id));
        tasks.ended.notify_all();
    }
    fail_job(manager, id, std::string(kTaskNotStarted));
}

// The state a new or resumed job takes: connecting when no job is active,
// else queued behind the active one.
void join_queue(Job& job, const std::vector<Job>& jobs) {
    for (const Job& other : jobs) {
        if (other.id != job.id && in_active_set(other.state)) {
            job.state = JobState::queued;
            job.queued_behind = other.name;
            return;
        }
    }
    job.state = JobState::connecting;
    job.queued_behind.reset();
}

Job new_job(const PinnedDownload& pinned, const fs::path& final_path) {
    Job job;
    job.id = new_download_job_id(pinned.program_id);
    job.program_id = pinned.program_id;
    job.name = pinned.name;
    job.file_name = pinned.file_name;
    job.url = pinned.url;
    job.expected_sha256 = pinned.expected_sha256;
    job.bytes_total = pinned.bytes_total;
    job.license_label = pinned.license_label;
    job.handoff = pinned.handoff;
    job.new_version = pinned.new_version;
    job.scan_flagged = pinned.scan_flagged;
    job.final_path = final_path.string();
    job.part_path = job.final_path + ".part";
    job.managed = true;
    job.created_at = now_utc_text();
    job.updated_at = job.created_at;
    return job;
}

// The newest job for which `wanted` holds.
template <class Wanted>
std::optional<Job> newest_job_where(const DownloadManager& manager, Wanted wanted) {
    std::lock_guard lock(manager.shared->jobs_mutex);
    const std::vector<Job>& jobs = manager.shared->store.jobs;
    for (auto job = jobs.rbegin(); job != jobs.rend(); ++job)
        if (wanted(*job)) return *job;
    return std::nullopt;
}

}  // namespace

Job start_cli_download(const DownloadManager& manager, const PinnedDownload& pinned) {
    if (!is_sha256_hex_any_case(pinned.expected_sha256)) return create_download_job(manager, pinned, /*fresh=*/false);
    // A job that is waiting for the network or for disk space is in progress
    // too: a second job of the same file would only race it.
    auto running = newest_job_where(manager, [&](const Job& job) {
        return matches_pin(job, pinned) && in_progress(job.state) && job.bytes_total == pinned.bytes_total;
    });
    if (running) return *running;
    auto stopped = newest_job_where(manager, [&](const Job& job) {
        return matches_pin(job, pinned) && (reusable(job.state) || starts_over(job.state)) &&
               (!job.bytes_total || *job.bytes_total == pinned.bytes_total);
    });
    if (stopped) {
        auto job = find_job(manager, stopped->id);
        std::optional<Job> started;
        if (job && starts_over(job->state)) {
            started = restart_download_job(manager, stopped->id);
        } else if (job && path_exists(job->final_path)) {
            started = spawn_verify_job(manager, stopped->id);
        } else {
            started = resume_download_job(manager, stopped->id);
        }
        return started ? *started : *stopped;
    }
    return create_download_job(manager, pinned, /*fresh=*/true);
}

Job create_download_job(const DownloadManager& manager, const PinnedDownload& pinned, bool fresh) {
    const fs::path folder = models_dir(manager);
    ignore_failure(ensure_private_dir(folder));  // the transfer reports a folder it cannot use
    const std::string name = final_name_for(pinned.file_name, pinned.program_id);
    Job job;
    {
        std::lock_guard lock(manager.shared->jobs_mutex);
        std::vector<Job>& jobs = manager.shared->store.jobs;
        // Choosing the name and adding the job in one hold keeps two
        // creations from choosing the same name.
        job = new_job(pinned, free_final_path(fresh, jobs, pinned.program_id, folder, name));
        join_queue(job, jobs);
        jobs.push_back(job);
        save_download_jobs(manager.shared->store, /*forced=*/true);
    }
    emit_job_update(manager, job);
    if (job.state == JobState::connecting) spawn_download_job(manager, job.id);
    return job;
}

std::optional<Job> resume_download_job(const DownloadManager& manager, std::string_view id) {
    auto job = find_job(manager, id);
    if (!job) return std::nullopt;
    if (in_active_set(job->state)) return job;
    auto control = job_control(manager, id);
    control->pause_requested = false;
    control->cancel_requested = false;
    if (!active_job(manager)) {
        auto started = set_job_state(manager, id, JobState::connecting);
        spawn_download_job(manager, id);
        return started;
    }
    std::vector<Job> jobs = list_download_jobs(manager);
    return update_job(manager, id, /*forced=*/true, [&jobs](Job& waiting) { join_queue(waiting, jobs); });
}

std::optional<Job> restart_download_job(const DownloadManager& manager, std::string_view id) {
    auto job = find_job(manager, id);
    if (!job) return std::nullopt;
    if (in_active_set(job->state)) return job;
    // Only a file in its place is dropped; a job whose paths are not is
    // refused by its run. A file that stays leaves the job failed, not reset:
    // reset, it would resume the wrong bytes.
    if (final_path_is_inside_models(models_dir(manager), *job) && !drop_part_file(manager, *job))
        return find_job(manager, id);
    return resume_download_job(manager, id);
}

std::optional<Job> spawn_verify_job(const DownloadManager& manager, std::string_view id) {
    auto job = find_job(manager, id);
    if (!job) return std::nullopt;
    if (!path_exists(job->final_path) && !path_exists(job->part_path))
        return set_job_state(manager, id, JobState::partial_vanished);
    auto control = job_control(manager, id);
    control->pause_requested = false;
    control->cancel_requested = false;
    auto checking = set_job_state(manager, id, JobState::checking);
    start_job_task(manager, id, TaskKind::check);
    return checking;
}

void start_next_queued(const DownloadManager& manager) {
    std::optional<Job> next;
    {
        std::lock_guard lock(manager.shared->jobs_mutex);
        std::vector<Job>& jobs = manager.shared->store.jobs;
        Job* first_queued = nullptr;
        for (Job& job : jobs) {
            if (in_active_set(job.state)) return;
            if (!first_queued && job.state == JobState::queued) first_queued = &job;
        }
        if (!first_queued) return;
        first_queued->queued_behind.reset();
        first_queued->updated_at = now_utc_text();
        next = *first_queued;
        save_download_jobs(manager.shared->store, /*forced=*/true);
    }
    emit_job_update(manager, *next);
    spawn_download_job(manager, next->id);
}

void spawn_download_job(const DownloadManager& manager, std::string_view id) {
    start_job_task(manager, id, TaskKind::transfer);
}

bool wait_for_job_tasks(const DownloadManager& manager, std::chrono::milliseconds limit) {
    JobTasks& tasks = manager.shared->tasks;
    std::unique_lock lock(tasks.mutex);
    return tasks.ended.wait_for(lock, limit, [&tasks] { return tasks.live.empty(); });
}

}  // namespace norl
