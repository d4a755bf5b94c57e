/*
 * Computes SHA-256 verdicts for download jobs through hash_unchanged_file, opening each file with
 * open_private_file and comparing against the expected digest left by strip_sha256_prefix.
 * verify_download_task feeds a throttled callback that writes check_progress on the job, and turns
 * every failure to read the digest, open or hash into a failed CheckResult. verify_file_task hands
 * the ready-file recheck to the shared ready_checks runner under the job's id, so the wait limit
 * bounds how long its caller blocks.
 */
#include "download/file_verification.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/time_text.h"
#include "platform/private_files.h"
#include "store/verify.h"

namespace norl {
namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(300);

CheckResult failed_check(std::optional<std::string> expected, std::string checked_at) {
    return CheckResult{CheckVerdict::failed, std::nullopt, std::move(expected), 0, std::move(checked_at)};
}

// Publishes the share hashed on the job, at most once per interval.
HashProgress job_progress(const DownloadManager& manager, std::string_view job_id,
                          std::chrono::steady_clock::time_point started) {
    // `last` is held by value in a mutable lambda, so the throttle lasts as long as the callback.
    // The manager is captured by reference, and job_id is a view, so both must outlive the
    // callback.
    return [&manager, job_id, last = started](std::uint64_t hashed, std::uint64_t total) mutable {
        const auto now = std::chrono::steady_clock::now();
        // A zero total has no share and is skipped, as is any call within 300 ms of the last
        // report. Since `last` starts at `started`, nothing is published in the first 300 ms of a
        // check.
        if (total == 0 || now - last < kProgressInterval) return;
        last = now;
        const float share = static_cast<float>(hashed) / static_cast<float>(total);
        update_job(manager, job_id, /*forced=*/false, [share](Job& job) { job.check_progress = share; });
    };
}

// Exactly 64 characters, each a hex digit; any other length or character fails.
bool is_plain_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_ascii_hex_digit);
}

std::optional<Job> recheck_ready_file(const Job& job) {
    if (!job.expected_sha256 || !is_plain_digest(*job.expected_sha256)) return std::nullopt;
    const std::string expected = *strip_sha256_prefix(*job.expected_sha256);
    auto file = open_private_file(job.final_path);
    if (!file) return std::nullopt;
    auto hashed = hash_unchanged_file(file->get(), verified_files_folder());
    if (!hashed || hashed->sha256 != expected) return std::nullopt;
    // A matching hash is not enough: the size must also equal the job's confirmed total. A job
    // with no bytes_total never passes, since an empty optional compares unequal.
    if (job.bytes_total != hashed->bytes) return std::nullopt;
    return job;
}

}  // namespace

CheckResult verify_download_task(const std::filesystem::path& file, const std::optional<std::string>& expected,
                                 const DownloadManager& manager, std::string_view job_id) {
    const auto started = std::chrono::steady_clock::now();
    std::string checked_at = now_utc_text();
    // With no expected digest, or one strip_sha256_prefix rejects, the verdict is failed and no
    // expected digest is recorded.
    std::optional<std::string> digest = expected ? strip_sha256_prefix(*expected) : std::nullopt;
    if (!digest) return failed_check(std::nullopt, std::move(checked_at));
    auto opened = open_private_file(file);
    if (!opened) return failed_check(std::move(digest), std::move(checked_at));
    auto hashed = hash_unchanged_file(opened->get(), verified_files_folder(), job_progress(manager, job_id, started));
    if (!hashed) return failed_check(std::move(digest), std::move(checked_at));
    // Only here can the verdict be matched or mismatched; every earlier return gives failed.
    const CheckVerdict verdict = hashed->sha256 == *digest ? CheckVerdict::matched : CheckVerdict::mismatched;
    return CheckResult{verdict, std::move(hashed->sha256), std::move(digest), hashed->bytes, std::move(checked_at)};
}

Result<std::optional<Job>> verify_file_task(const DownloadManager& manager, const Job& job,
                                            std::chrono::steady_clock::duration wait_limit) {
    auto outcome = manager.shared->ready_checks.run(job.id, wait_limit, [&] { return recheck_ready_file(job); });
    // An empty outcome from the runner becomes an error. A present one is a success even when it
    // holds no job.
    if (!outcome) return fail("the check of the saved model did not end in time");
    return std::move(*outcome);
}

}  // namespace norl
