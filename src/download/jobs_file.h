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
};

// Writes the whole list, unless the save is unforced and the last attempt
// was at most 5 s ago. Failures are silent: the in-memory list stays the
// truth and the next save writes it again. Call with the job-list lock held.
void save_download_jobs(JobStore& store, bool forced);

// The file's text for a list: pretty JSON, keys in their fixed order.
std::string job_list_to_text(const std::vector<Job>& jobs);

// Reads a whole file's text. Any fault (bad JSON, a missing required key, a
// wrong type, an unknown state name, a repeated key) fails the whole list.
Result<std::vector<Job>> job_list_from_text(std::string_view text);

// The jobs of the file, or none when it is missing, unreadable or broken. A
// broken file's bytes are first kept beside it as "downloads.json.bad", since
// the next save writes over it.
std::vector<Job> read_download_jobs(const std::filesystem::path& file);

}  // namespace norl
