#pragma once
// The names of new jobs: their final file names in the models folder, with
// a number added while a name is taken, and their ids.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/download_job.h"

namespace norl {

// The final file name of a pinned file: its own name, else the artifact id
// with ".gguf", else "model.gguf".
std::string final_name_for(std::string_view file_name, std::string_view program_id);

// Whether `candidate` is taken for a new job. A fresh job avoids any file,
// partial file or job of that name; a job that may reuse the name of its own
// artifact avoids only other artifacts' jobs.
bool final_name_taken(bool fresh, const std::vector<Job>& jobs, std::string_view program_id,
                      const std::filesystem::path& candidate);

// `name` in `folder`, or its first "stem-N.ext" variant (N from 2) that is
// neither taken nor present as a file.
std::filesystem::path free_final_path(bool fresh, const std::vector<Job>& jobs, std::string_view program_id,
                                      const std::filesystem::path& folder, const std::string& name);

// True when the path's metadata can be read.
bool path_exists(const std::filesystem::path& path);

// "dl-" + the artifact id + "-" + (Unix milliseconds × 100 + a counter's
// last two digits), so that ids made in the same millisecond differ.
std::string new_download_job_id(std::string_view program_id);

}  // namespace norl
