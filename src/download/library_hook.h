#pragma once
// The hand-over of a finished download to the model library: the row of the
// model in library.json, made or refreshed when a download or a re-check
// ends. The download manager calls it with a copy of the finished job.
#include <optional>
#include <string>

#include "download/download_job.h"
#include "store/models_dir_context.h"

namespace norl {

// Enters a ready managed job's file in the library: its row (found by path)
// is replaced in place, keeping its id and purpose, or a new row goes first.
// For a job that is not managed, the row named by its libraryModelId takes
// the check's outcome. Answers with the library id of the model, or none
// when the library could not be read or written; a library that cannot be
// read is never written over.
std::optional<std::string> library_completion_hook(const ModelsDirContext& context, const Job& job);

}  // namespace norl
