#pragma once
// The SHA-256 checks of download jobs: the check of a finished download,
// with its progress on the job, and the re-check of a ready job's file that
// pull_model makes before it answers from the job. Both block for the length
// of a hash: run them on the blocking pool.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "download/download_job.h"
#include "download/download_manager.h"

namespace norl {

// Hashes the file against the expected digest and publishes the share hashed
// on the job at most every 300 ms. Never fails: a digest that cannot be
// computed or compared is the verdict `failed`.
CheckResult verify_download_task(const std::filesystem::path& file, const std::optional<std::string>& expected,
                                 const DownloadManager& manager, std::string_view job_id);

// Re-hashes a ready job's final file. Gives the job back when the file still
// has the job's digest and confirmed size; none otherwise. While a re-check
// of the same job is under way (started by a caller that gave up waiting)
// no second hash starts: this call waits at most `wait_limit` for that
// one's outcome and fails when it does not come in time.
Result<std::optional<Job>> verify_file_task(const DownloadManager& manager, const Job& job,
                                            std::chrono::steady_clock::duration wait_limit);

}  // namespace norl
