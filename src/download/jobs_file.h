#pragma once
// `downloads.json`: the whole job list, written after changes and read once
// when the download manager is built.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "download/download_job.h"

namespace norl {

// The whole file: {schemaVersion, jobs}.
struct Persisted {
    std::uint32_t schema_version = 1;
    std::vector<Job> jobs;
};

// The part of the download manager that the job-list lock guards.
struct JobStore {
    std::vector<Job> jobs;
    std::filesystem::path file;
    std::optional<std::chrono::steady_clock::time_point> last_save_attempt;
    // The file found at start could be neither read nor kept as a ".bad"
    // copy: it is never written over, and the list lives in memory only.
    bool keep_file = false;
};

// Writes the whole list, unless the save is unforced and the last attempt
// was at most 5 s ago, or the file is kept. Failures are silent: the
// in-memory list stays the truth and the next save writes it again. Call
// with the job-list lock held.
void save_download_jobs(JobStore& store, bool forced);

// The file's text for a list: pretty JSON, keys in their fixed order.
std::string job_list_to_text(const std::vector<Job>& jobs);

// Reads a whole file's text. Any fault (bad JSON, a missing required key, a
// wrong type, an unknown state name, a repeated key) fails the whole list.
Result<std::vector<Job>> job_list_from_text(std::string_view text);

// The store of the jobs file: its jobs, or none when it is missing,
// unreadable or broken. Since the next save writes over it, a broken file's
// bytes are first kept beside it as "downloads.json.bad", and a file that
// cannot be read (a link, a special file, one open to other users, one over
// the size cap) is moved there as it is. When neither can be done the file
// is kept and never written over. A read that fails for want of descriptors
// or memory, which says nothing about the file, is made again a few times;
// when the shortage lasts, that failure, and the file is left untouched.
Result<JobStore> load_job_store(const std::filesystem::path& file);

}  // namespace norl
