#pragma once
// What a download job's task runs, and what follows each run: a whole file
// is checked, an offline or disk-full job is handed to its watcher, a
// dropped partial file starts the run again from byte 0, and a stop that
// frees the queue starts the next job.
#include <string>

#include "download/download_manager.h"

namespace norl {

// `catalog_base` is the catalog service's origin, where a download whose
// storage host cannot be reached is tried again.
JobRunners download_job_runners(std::string catalog_base);

}  // namespace norl
