/*
 * Ends a download whose bytes are on disk. finish_download marks the job checking, confirms the
 * size of a managed job, hashes the ".part" file (or the final file when there is none), then
 * re-reads the live job, which may have been removed, changed, paused or cancelled during the
 * hash. A matched file goes to commit_matched_file, which compares the file with facts taken
 * before hashing, renames it, commits it to the store, enters it in the library, marks the job
 * ready and reports completion. Failed and mismatched verdicts only record the check.
 */
#include "download/download_finish.h"

#include <filesystem>
#include <system_error>

#include "core/time_text.h"
#include "download/completion_report.h"
#include "download/file_verification.h"
#include "download/job_names.h"
#include "download/job_paths.h"
#include "download/library_hook.h"
#include "store/store_commit.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChangedText = "file changed during verification";
constexpr std::string_view kCommitFailedText = "cannot commit verified file: ";

// Failing a job without starting the next one would leave queued jobs waiting.
void fail_and_go_on(const DownloadManager& manager, std::string_view id, std::string reason) {
    fail_job(manager, id, std::move(reason));
    start_next_queued(manager);
}

// The live job is still the one this check began with: listed, checking,
// and with the same digest and paths.
bool still_checking(const DownloadManager& manager, const Job& snapshot) {
    // Any difference means the job was removed or given another target while it was hashed; the
    // caller then drops the result without touching the job or the queue.
    auto live = find_job(manager, snapshot.id);
    return live && live->state == JobState::checking && live->expected_sha256 == snapshot.expected_sha256 &&
           live->final_path == snapshot.final_path && live->part_path == snapshot.part_path;
}

// A pause or cancel asked for while the file was hashed or moved.
bool stopped_on_request(const DownloadManager& manager, std::string_view id) {
    auto control = job_control(manager, id);
    std::optional<JobState> stop;
    // Cancel wins when both are asked for.
    if (control->cancel_requested) {
        stop = JobState::cancelled;
    } else if (control->pause_requested) {
        stop = JobState::paused;
    }
    if (!stop) return false;
    set_job_state(manager, id, *stop);
    start_next_queued(manager);
    return true;
}

std::optional<Job> set_job_check(const DownloadManager& manager, std::string_view id, JobState state,
                                 const CheckResult& check) {
    return update_job(manager, id, /*forced=*/true, [&](Job& job) {
        job.state = state;
        job.check = check;
    });
}

std::optional<Job> write_job_outcome(const DownloadManager& manager, std::string_view id, const CheckResult& check,
                                     const std::optional<std::string>& library_model_id) {
    return update_job(manager, id, /*forced=*/true, [&](Job& job) {
        job.state = JobState::ready;
        job.check = check;
        job.check_progress = 1.0f;
        job.strikes = 0;
        job.bytes_verified_on_disk = true;
        if (library_model_id) job.library_model_id = library_model_id;
    });
}

CheckResult hash_checked_file(const DownloadManager& manager, const Job& snapshot, const fs::path& file) {
    try {
        return verify_download_task(file, snapshot.expected_sha256, manager, snapshot.id);
    } catch (const std::exception&) {  // out of memory: the check did not deliver
        // A failed verdict with no digests and zero bytes, which finish_download records as
        // check_failed.
        return CheckResult{CheckVerdict::failed, std::nullopt, std::nullopt, 0, now_utc_text()};
    }
}

// Gives the verified file its final name, commits it to the store when
// there is one, enters it in the library and marks the job ready.
void commit_matched_file(const DownloadManager& manager, const Job& snapshot, const CheckResult& check,
                         const std::optional<FileFacts>& before, const std::optional<std::string>& token) {
    const std::string& id = snapshot.id;
    if (!final_path_is_inside_models(models_dir(manager), snapshot))
        return fail_and_go_on(manager, id, std::string(kUnsafePathText));
    // The same file finish_download hashed: the ".part" file while it exists.
    const bool has_part = path_exists(snapshot.part_path);
    // Size and modification time must equal those read before hashing; a file written in the
    // meantime, or one whose facts could not be read then, fails with kChangedText.
    if (!file_unchanged_since(before, link_facts(has_part ? snapshot.part_path : snapshot.final_path)))
        return fail_and_go_on(manager, id, std::string(kChangedText));
    if (has_part) {
        std::error_code error;
        fs::rename(snapshot.part_path, snapshot.final_path, error);
        if (error) return fail_and_go_on(manager, id, std::string(kCommitFailedText) + error.message());
    }
    // The store keeps its own copy; the job is ready whatever becomes of it.
    if (manager.store_root)
        commit_download_to_store(StoreCommit{*manager.store_root, snapshot.program_id, snapshot.file_name,
                                             snapshot.final_path, snapshot.expected_sha256});
    // The rename and the store commit take time, so the live job is checked again before it is
    // marked ready.
    if (!still_checking(manager, snapshot) || stopped_on_request(manager, id)) return;

    // The hook sees the job as it will be written, ready and verified, and the library model id it
    // returns is stored with the outcome.
    Job finished = snapshot;
    finished.state = JobState::ready;
    finished.check = check;
    finished.strikes = 0;
    finished.check_progress = 1.0f;
    finished.bytes_verified_on_disk = true;
    write_job_outcome(manager, id, check, call_completion_hook(manager, finished));
    // The snapshot still says checking, but the report reads only its URL, digests, size and
    // managed flag, which it shares with the finished copy.
    report_download_completion(manager, snapshot, token, check);
    start_next_queued(manager);
}

}  // namespace

bool size_matches_confirmed(const Result<FileFacts>& facts, std::optional<std::uint64_t> bytes_total) {
    // Unreadable facts or a size above kMaxDownloadBytes are refused; an unknown total accepts any
    // size up to that limit, while a total of 1000 refuses a file of 999 bytes.
    if (!facts || facts->size > kMaxDownloadBytes) return false;
    return !bytes_total || facts->size == *bytes_total;
}

bool file_unchanged_since(const std::optional<FileFacts>& before, const Result<FileFacts>& now) {
    // A missing earlier snapshot counts as changed.
    return before && now && now->regular && now->size == before->size && now->modified_ns == before->modified_ns;
}

std::optional<std::string> call_completion_hook(const DownloadManager& manager, const Job& job) {
    auto context = manager.shared->completion_hook.get();
    if (!context) return std::nullopt;
    return library_completion_hook(*context, job);
}

std::optional<Job> enter_ready_job_in_library(const DownloadManager& manager, std::string_view id) {
    auto job = find_job(manager, id);
    if (!job || job->state != JobState::ready) return std::nullopt;
    auto library_model_id = call_completion_hook(manager, *job);
    if (!library_model_id) return std::nullopt;
    // The hook runs outside the update, so the id is written only if the job is still ready by
    // then.
    return update_job_when(
        manager, id, /*forced=*/true, [](const Job& live) { return live.state == JobState::ready; },
        [&](Job& live) { live.library_model_id = library_model_id; });
}

void finish_download(const DownloadManager& manager, std::string_view id) {
    auto found = find_job(manager, id);
    if (!found) return;
    const Job snapshot = *found;
    if (!final_path_is_inside_models(models_dir(manager), snapshot))
        return fail_and_go_on(manager, id, std::string(kUnsafePathText));
    // Marked checking before hashing, so that still_checking can tell afterwards whether the job
    // moved on in the meantime.
    update_job(manager, id, /*forced=*/true, [](Job& job) {
        job.state = JobState::checking;
        job.check_progress = 0.0f;
    });

    const fs::path checked = path_exists(snapshot.part_path) ? snapshot.part_path : snapshot.final_path;
    // Only managed jobs are held to the size, and a wrong size fails before any hashing.
    if (snapshot.managed && !size_matches_confirmed(path_facts(checked), snapshot.bytes_total))
        return fail_and_go_on(manager, id, std::string(kSizeMismatchText));
    // Taken before hashing, so that commit_matched_file can spot a file that changed while it was
    // being read.
    auto before = link_facts(checked);
    const CheckResult check = hash_checked_file(manager, snapshot, checked);

    if (!still_checking(manager, snapshot) || stopped_on_request(manager, id)) return;
    // Fetched whatever the verdict, once the job is known to be live and not stopped; only a
    // matched commit passes it on.
    const std::optional<std::string> token = take_completion_token(manager, id);
    switch (check.verdict) {
        case CheckVerdict::failed:
            set_job_check(manager, id, JobState::check_failed, check);
            break;
        case CheckVerdict::mismatched:
            // The ".part" file keeps its name. A file the library knew
            // before is marked there as no longer matching.
            if (auto job = set_job_check(manager, id, JobState::mismatch, check); job && !job->managed)
                call_completion_hook(manager, *job);
            break;
        case CheckVerdict::matched:
            // commit_matched_file starts the next queued job on each of its endings that settle
            // the job, so this return skips the call below.
            return commit_matched_file(manager, snapshot, check,
                                       before ? std::optional(*before) : std::nullopt, token);
    }
    start_next_queued(manager);
}

}  // namespace norl
