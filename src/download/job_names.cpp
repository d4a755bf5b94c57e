/*
 * Picks final file names and ids for new download jobs. final_name_for falls back through
 * safe_file_name twice. free_final_path probes numbered variants with final_name_taken and
 * path_exists until one is free. new_download_job_id joins wall-clock milliseconds with a
 * process-wide atomic counter.
 */
#include "download/job_names.h"

#include <atomic>
#include <system_error>

#include "core/time_text.h"
#include "download/job_paths.h"

namespace norl {
namespace fs = std::filesystem;

std::string final_name_for(std::string_view file_name, std::string_view program_id) {
    if (auto name = safe_file_name(file_name)) return *name;
    // Example: an unsafe file name with artifact id "m1" gives "m1.gguf"; when that is unsafe too,
    // the fixed "model.gguf" is used.
    if (auto name = safe_file_name(std::string(program_id) + ".gguf")) return *name;
    return "model.gguf";
}

bool final_name_taken(bool fresh, const std::vector<Job>& jobs, std::string_view program_id,
                      const fs::path& candidate) {
    const std::string text = candidate.string();
    if (fresh) {
        if (path_exists(candidate) || path_exists(text + ".part")) return true;
        for (const Job& job : jobs)
            if (job.final_path == text) return true;
        return false;
    }
    // A job that may reuse its name is blocked only by another artifact's job; files on disk are
    // not looked at here.
    for (const Job& job : jobs)
        if (job.program_id != program_id && job.final_path == text) return true;
    return false;
}

fs::path free_final_path(bool fresh, const std::vector<Job>& jobs, std::string_view program_id,
                         const fs::path& folder, const std::string& name) {
    fs::path candidate = folder / name;
    if (!final_name_taken(fresh, jobs, program_id, candidate)) return candidate;
    std::size_t dot = name.rfind('.');
    // With no dot, or only a leading one, the number goes at the end: "model.gguf" becomes
    // "model-2.gguf" and "README" becomes "README-2".
    if (dot == std::string::npos || dot == 0) dot = name.size();
    const std::string stem = name.substr(0, dot);
    const std::string extension = name.substr(dot);
    for (std::uint64_t n = 2;; ++n) {
        candidate = folder / (stem + "-" + std::to_string(n) + extension);
        // path_exists is tested again, so a non-fresh job also skips numbered names already on
        // disk. The loop has no bound and ends only at a free name.
        if (!final_name_taken(fresh, jobs, program_id, candidate) && !path_exists(candidate)) return candidate;
    }
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    // Any error reading the status, such as a denied permission, counts as not existing.
    auto status = fs::status(path, error);
    return !error && fs::exists(status);
}

std::string new_download_job_id(std::string_view program_id) {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t c = counter.fetch_add(1);
    const auto millis = static_cast<std::uint64_t>(now_unix_nanos() / 1'000'000);
    // Example: at 5000 ms with counter value 205 the number is 500005. Two ids clash only when
    // made in the same millisecond by calls a multiple of 100 apart.
    const std::uint64_t n = millis * 100 + c % 100;
    return "dl-" + std::string(program_id) + "-" + std::to_string(n);
}

}  // namespace norl
