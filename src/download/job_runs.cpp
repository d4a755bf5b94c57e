/*
 * Builds the runners a download manager uses for a job. The first drives a transfer that calls
 * download_job until an outcome ends it, and the second only finishes a file already downloaded.
 * Every outcome except restart ends the run, some after handing the job to a watcher, to the next
 * queued job or to finish_download.
 */
#include "download/job_runs.h"

#include "download/download_finish.h"
#include "download/download_transfer.h"
#include "download/download_watchers.h"

namespace norl {
namespace {

// One TransferRun lives across restarts, so the started_over flag set on one pass is seen by the
// next download_job call.
void run_transfer(const DownloadManager& manager, const std::string& id, const std::string& catalog_base) {
    TransferRun run{manager, id, catalog_base};
    for (;;) {
        const TransferOutcome outcome = download_job(run);
        switch (outcome.end) {
            case TransferEnd::gone:
                return;
            case TransferEnd::stopped:
                if (outcome.start_next) start_next_queued(manager);
                return;
            case TransferEnd::offline:
                return spawn_offline_watcher(manager, id);
            case TransferEnd::disk_full:
                return spawn_disk_watcher(manager, id);
            case TransferEnd::restart:
                run.started_over = true;  // once: a second start-over fails the job
                continue;
            case TransferEnd::complete:
                return finish_download(manager, id);
        }
    }
}

}  // namespace

JobRunners download_job_runners(std::string catalog_base) {
    return JobRunners{
        [catalog_base](const DownloadManager& manager, const std::string& id) {
            run_transfer(manager, id, catalog_base);
        },
        [](const DownloadManager& manager, const std::string& id) { finish_download(manager, id); },
    };
}

}  // namespace norl
