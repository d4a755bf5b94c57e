#pragma once
// The end of a download: a job whose file is complete on disk is checked
// (paths, confirmed size, SHA-256), its ".part" file gets its final name,
// the shared store (while there is one) and the library record it, and the
// next queued job starts. It is also how a saved file is checked again.
// Blocks for the length of the hash: run it on the job's own task thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "download/download_manager.h"
#include "platform/fd_io.h"

namespace norl {

// Every outcome is left in the job; nothing is reported to a caller.
void finish_download(const DownloadManager& manager, std::string_view id);

// The failure of a job whose file is not of its confirmed size: the stated
// length of a reply already, or the file on disk at its check.
inline constexpr std::string_view kSizeMismatchText = "The download size does not match the confirmed file.";

// A file above 1 TiB never matches; an unknown total matches any size.
bool size_matches_confirmed(const Result<FileFacts>& facts, std::optional<std::uint64_t> bytes_total);
// Size and last-write time as before, and now no symbolic link.
bool file_unchanged_since(const std::optional<FileFacts>& before, const Result<FileFacts>& now);

// The library model id the installed completion hook gives the job; none
// when no hook is installed.
std::optional<std::string> call_completion_hook(const DownloadManager& manager, const Job& job);

// Enters a ready job that has no library model id (the library could not be
// read or written when it became ready) in the library now, from the result
// of its last check, so callers check its file again first. The job with
// its new id, or none when it is not ready or the library still cannot take
// it.
std::optional<Job> enter_ready_job_in_library(const DownloadManager& manager, std::string_view id);

}  // namespace norl
