/*
 * Tests the download manager's start-up recovery, pausing, state changes and the shared-store
 * path. The fixture builds jobs whose part and final files exist as flags say, with stale transfer
 * figures so the tests can see which ones are cleared. It writes the jobs file and loads a manager
 * whose announce callback records every announced job.
 */
#include <gtest/gtest.h>

#include "download/download_manager.h"
#include "temp_dir.h"

namespace norl {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Fixture {
    TempDir dir;
    std::filesystem::path models = dir / "models";
    std::vector<Job> announced;

    Fixture() { std::filesystem::create_directories(models); }

    // A job whose files are named after its id; the flags say which exist.
    Job job(const std::string& id, JobState state, bool part_file, bool final_file) {
        Job job;
        job.id = id;
        job.state = state;
        job.final_path = (models / (id + ".gguf")).string();
        job.part_path = job.final_path + ".part";
        // Stale figures that recovery and set_job_state are expected to clear.
        job.speed_bps = 77;
        job.eta_seconds = 9;
        job.queued_behind = "other";
        // The part file holds 5 bytes and the final file 7, the sizes later checked in bytes_done.
        if (part_file) write_file(job.part_path, "12345");
        if (final_file) write_file(job.final_path, "1234567");
        return job;
    }

    DownloadManager load(const std::vector<Job>& jobs) {
        write_file(dir / "downloads.json", job_list_to_text(jobs));
        return load_download_manager(new_egress_handle(dir / "egress.jsonl"), dir / "downloads.json", models,
                                     [this](const Job& job) { announced.push_back(job); }).value();
    }
};

TEST(DownloadManager, StartUpRecoveryBringsEveryJobToRest) {
    Fixture fixture;
    struct Case {
        JobState before;
        bool part, final;
        JobState after;
    };
    // An active job becomes paused if its part file exists and partial_vanished if it does not. A
    // queued job becomes paused even with no file. A checking job with its final file keeps
    // checking and restarts; without the file it becomes partial_vanished. Ready, failed and
    // unwatched jobs are left alone.
    const std::vector<Case> cases = {
        {JobState::queued, false, false, JobState::paused},
        {JobState::connecting, true, false, JobState::paused},
        {JobState::getting, false, false, JobState::partial_vanished},
        {JobState::stalled, true, false, JobState::paused},
        {JobState::offline, false, true, JobState::partial_vanished},
        {JobState::disk_full, true, false, JobState::paused},
        {JobState::interrupted, true, false, JobState::paused},
        {JobState::hash_resume, false, false, JobState::partial_vanished},
        {JobState::checking, false, true, JobState::checking},
        {JobState::checking, false, false, JobState::partial_vanished},
        {JobState::ready, false, true, JobState::ready},
        {JobState::failed, true, false, JobState::failed},
        {JobState::unwatched, false, false, JobState::unwatched},
    };
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < cases.size(); ++i)
        jobs.push_back(fixture.job("j" + std::to_string(i), cases[i].before, cases[i].part, cases[i].final));
    DownloadManager manager = fixture.load(jobs);
    recover_jobs_at_start(manager);

    auto after = list_download_jobs(manager);
    ASSERT_EQ(after.size(), cases.size());
    std::size_t changed = 0;
    std::size_t checked_again = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i].state, cases[i].after);
        // rests marks a job whose state recovery changed.
        bool rests = cases[i].after != cases[i].before;
        if (cases[i].after == JobState::checking) {
            // The check that was under way is started again.
            ++checked_again;
            EXPECT_EQ(after[i].speed_bps, 0u);
            EXPECT_FALSE(job_control(manager, after[i].id)->pause_requested);
            continue;
        }
        if (!rests) {
            EXPECT_EQ(after[i].speed_bps, 77u);
            continue;
        }
        ++changed;
        EXPECT_EQ(after[i].speed_bps, 0u);
        EXPECT_FALSE(after[i].eta_seconds);
        EXPECT_FALSE(after[i].queued_behind);
        // bytes_done is the part file's size, or 0 when there is none.
        EXPECT_EQ(after[i].bytes_done, cases[i].part ? 5u : 0u);
        EXPECT_EQ(after[i].bytes_verified_on_disk, cases[i].part || cases[i].final);
        // Every job that recovery stops also gets a pause request.
        EXPECT_TRUE(job_control(manager, after[i].id)->pause_requested);
    }
    // Each changed job and each restarted check is announced exactly once.
    EXPECT_EQ(fixture.announced.size(), changed + checked_again);
    // The jobs file on disk equals the recovered list, so recovery saved what it changed.
    EXPECT_EQ(read_file(fixture.dir / "downloads.json"), job_list_to_text(after));
    // The restarted check runs as a task and must end before the fixture's files go away.
    EXPECT_TRUE(wait_for_job_tasks(manager, std::chrono::seconds(10)));
}

TEST(DownloadManager, PauseStopsAQueuedJobAtOnceAndOnlyFlagsARunningOne) {
    Fixture fixture;
    DownloadManager manager = fixture.load(
        {fixture.job("q", JobState::queued, false, false), fixture.job("g", JobState::getting, true, false)});
    pause_job(manager, "q");
    pause_job(manager, "g");
    pause_job(manager, "nobody");
    EXPECT_EQ(find_job(manager, "q")->state, JobState::paused);
    // A getting job keeps its state; only its pause flag is set, leaving the running transfer to
    // stop.
    EXPECT_EQ(find_job(manager, "g")->state, JobState::getting);
    EXPECT_TRUE(job_control(manager, "g")->pause_requested);
    // A control exists even for an unknown id, though there is no job and setting its state fails.
    EXPECT_TRUE(job_control(manager, "nobody")->pause_requested);
    EXPECT_FALSE(find_job(manager, "nobody"));
    EXPECT_FALSE(set_job_state(manager, "nobody", JobState::paused));
    // Only the queued job changed state, so it is the only one announced.
    EXPECT_EQ(fixture.announced.size(), 1u);
    EXPECT_EQ(load_job_store(fixture.dir / "downloads.json").value().jobs.at(0).state, JobState::paused);
}

TEST(DownloadManager, SetStateKeepsTransferFiguresOnlyWhileGetting) {
    Fixture fixture;
    DownloadManager manager = fixture.load({fixture.job("a", JobState::connecting, true, false)});
    // Moving into getting keeps the speed and the bytes done.
    auto getting = set_job_state(manager, "a", JobState::getting);
    EXPECT_EQ(getting->speed_bps, 77u);
    EXPECT_EQ(getting->bytes_done, 5u);
    // Leaving getting zeroes the speed, drops the ETA and sets updated_at.
    auto paused = set_job_state(manager, "a", JobState::paused);
    EXPECT_EQ(paused->speed_bps, 0u);
    EXPECT_FALSE(paused->eta_seconds);
    EXPECT_NE(paused->updated_at, "");
    EXPECT_EQ(models_dir(manager), fixture.models);
    EXPECT_FALSE(manager.store_root);  // the built-in flags keep the shared store off
    DownloadManager copy = manager;
    EXPECT_EQ(find_job(copy, "a")->state, JobState::paused);  // copies share the jobs
}

TEST(DownloadManager, SharedStoreLiesBesideTheJobsFile) {
    // The store sits beside the jobs file's folder. When that folder is named exactly "headless",
    // the store goes one level up; "headless2" is not treated that way.
    EXPECT_EQ(shared_store_root_for("/d/downloads.json"), "/d/shared-store/v1");
    EXPECT_EQ(shared_store_root_for("/d/headless/downloads.json"), "/d/shared-store/v1");
    EXPECT_EQ(shared_store_root_for("/d/headless2/downloads.json"), "/d/headless2/shared-store/v1");
}

}  // namespace
}  // namespace norl
