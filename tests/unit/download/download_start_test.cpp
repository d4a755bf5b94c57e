// The manager's queue, pulls and job tasks, with a scripted transfer and
// check in place of the real ones.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "download/download_manager.h"
#include "download/job_names.h"
#include "temp_dir.h"

namespace norl {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// Sixty-four characters, the length of a SHA-256 digest in hex.
const std::string kDigest(64, 'a');

// The file name carries a sub folder; the first test expects the final path to keep only its last
// part, under the models folder.
PinnedDownload pin(const std::string& program, std::uint64_t size = 1000, const std::string& digest = kDigest) {
    PinnedDownload pinned;
    pinned.bytes_total = size;
    pinned.program_id = program;
    pinned.name = program;
    pinned.file_name = "sub/" + program + ".Q4_K_M.gguf";
    pinned.url = "https://catalog.test/api/downloads/" + program + "/file.gguf";
    pinned.expected_sha256 = digest;
    return pinned;
}

// A transfer that works like the real one from the manager's side: it
// connects, gets, and then waits until the test lets it end or the job's
// switches stop it. Each end says what the run does next.
class ScriptedTransfer {
public:
    // ready marks the job ready as a checked file would. failed fails it with a fixed text.
    // run_again spawns a fresh task for the same job before this one ends.
    enum class End { ready, failed, run_again };

    // Ends are kept per job in the order given, so each later run takes the next one; notify_all
    // wakes a run waiting for it.
    void end_next_run(const std::string& id, End end) {
        std::lock_guard lock(mutex_);
        ends_[id].push_back(end);
        changed_.notify_all();
    }
    // Holds runs that saw a stop until `let_stopped_runs_end`.
    void hold_stopped_runs() { hold_stopped_ = true; }
    // Clears the hold under the mutex, so a run blocked in wait cannot miss it between checking
    // and sleeping.
    void let_stopped_runs_end() {
        std::lock_guard lock(mutex_);
        hold_stopped_ = false;
        changed_.notify_all();
    }
    int transfer_runs(const std::string& id) { return counted(transfers_, id); }
    int check_runs(const std::string& id) { return counted(checks_, id); }
    // The highest number of tasks seen running together for any one job, over the whole fixture.
    int most_tasks_at_once() { return most_at_once_; }

    // The first runner is the transfer below. The second is the check, which always marks the job
    // ready and hands on to the next queued job.
    JobRunners runners() {
        return JobRunners{[this](const DownloadManager& manager, const std::string& id) { transfer(manager, id); },
                          [this](const DownloadManager& manager, const std::string& id) {
                              enter(checks_, id);
                              update_job(manager, id, true, [](Job& job) { job.state = JobState::ready; });
                              start_next_queued(manager);
                              leave(id);
                          }};
    }

private:
    void transfer(const DownloadManager& manager, const std::string& id) {
        // Counting before any state change lets most_tasks_at_once catch a second task that starts
        // while this one is still inside.
        enter(transfers_, id);
        set_job_state(manager, id, JobState::connecting);
        set_job_state(manager, id, JobState::getting);
        std::optional<End> end;
        auto control = job_control(manager, id);
        {
            // The stop switches live in the manager's job control, which cannot notify the private
            // changed_, so the loop below looks again every millisecond.
            std::unique_lock lock(mutex_);
            // The real body looks at the switches between reads; here
            // between short waits.
            while (!control->pause_requested && !control->cancel_requested && ends_[id].empty())
                changed_.wait_for(lock, 1ms);
            // A queued end is taken even when a switch was set meanwhile, so a scripted end wins
            // over a stop.
            if (!ends_[id].empty()) {
                end = ends_[id].front();
                ends_[id].erase(ends_[id].begin());
            }
        }
        // No end means a switch stopped the run. The stop is applied first, so the job shows it,
        // and the task then stays counted as running for as long as the hold lasts.
        if (!end) {
            apply_requested_stop(manager, id);
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !hold_stopped_; });
        } else if (*end == End::ready) {
            update_job(manager, id, true, [](Job& job) { job.state = JobState::ready; });
        } else if (*end == End::failed) {
            fail_job(manager, id, "scripted failure");
        } else {
            // As a restart from byte 0 after a 416 does, before the body
            // starts and while the job still counts as connecting.
            set_job_state(manager, id, JobState::connecting);
            // The new task must not start beside this one; expect_transfer_runs checks that only
            // one runs at a time.
            spawn_download_job(manager, id);
        }
        // A run_again end leaves the slot to the task it spawned; every other end hands it to the
        // next queued job.
        if (!end || *end != End::run_again) start_next_queued(manager);
        leave(id);
    }

    void enter(std::map<std::string, int>& runs, const std::string& id) {
        std::lock_guard lock(mutex_);
        ++runs[id];
        // The peak is raised under the same lock as the count, so concurrent enters cannot lose a
        // raise.
        most_at_once_ = std::max(most_at_once_.load(), ++at_once_[id]);
    }
    void leave(const std::string& id) {
        std::lock_guard lock(mutex_);
        // Only the count of running tasks falls; the count of runs started stays.
        --at_once_[id];
    }
    int counted(std::map<std::string, int>& runs, const std::string& id) {
        std::lock_guard lock(mutex_);
        // operator[] inserts zero for an id never seen, so such a job counts as 0 runs.
        return runs[id];
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<End>> ends_;
    // Every map here is read and written only under mutex_.
    std::map<std::string, int> transfers_, checks_, at_once_;
    std::atomic<int> most_at_once_{0};
    std::atomic<bool> hold_stopped_{false};
};

struct Fixture {
    TempDir dir;
    std::filesystem::path models = dir / "models";
    ScriptedTransfer script;
    DownloadManager manager;

    Fixture() {
        std::filesystem::create_directories(models);
        reload({});
    }
    // A manager over a downloads.json of these jobs.
    void reload(const std::vector<Job>& jobs) {
        write_file(dir / "downloads.json", job_list_to_text(jobs));
        // value() throws if loading fails. The runners are installed on each new manager, so its
        // tasks use the script instead of the real transfer and check.
        manager = load_download_manager(new_egress_handle(dir / "egress.jsonl"), dir / "downloads.json", models,
                                        [](const Job&) {}).value();
        install_job_runners(manager, script.runners());
    }
    // Runs before any member is destroyed, so no task still using the script or the manager
    // outlives them; a task left running fails the test.
    ~Fixture() { EXPECT_TRUE(wait_for_job_tasks(manager, 10s)); }

    Job wait_for(const std::string& id, JobState state) {
        // Polls about every millisecond for at least ten seconds in all. On timeout it records a
        // failure and returns the job as it is, or an empty Job if it is gone.
        for (int round = 0; round < 10000; ++round) {
            auto job = find_job(manager, id);
            if (job && job->state == state) return *job;
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << id << " never became " << enum_name(state);
        return find_job(manager, id).value_or(Job{});
    }

    // Lets the job's running transfer end with the whole file checked.
    void finish(const std::string& id) {
        script.end_next_run(id, ScriptedTransfer::End::ready);
        wait_for(id, JobState::ready);
    }

    // Once every task has ended: the job's transfer ran `runs` times, never
    // two at once.
    void expect_transfer_runs(const std::string& id, int runs) {
        // The ASSERT returns early on timeout, so the counts are never read while a task may still
        // change them.
        ASSERT_TRUE(wait_for_job_tasks(manager, 10s));
        EXPECT_EQ(script.transfer_runs(id), runs);
        EXPECT_EQ(script.most_tasks_at_once(), 1);
    }

    // A job of `pinned` as an earlier pull left it.
    Job saved(const PinnedDownload& pinned, JobState state, const std::string& name) {
        Job job;
        // The id and paths come from `name`, so a test can tell the saved job from one a pull
        // creates: a reused job keeps models/old.gguf.
        job.id = "dl-" + pinned.program_id + "-" + name;
        job.program_id = pinned.program_id;
        job.name = pinned.name;
        job.file_name = pinned.file_name;
        job.url = pinned.url;
        job.expected_sha256 = pinned.expected_sha256;
        job.bytes_total = pinned.bytes_total;
        job.state = state;
        job.final_path = (models / (name + ".gguf")).string();
        job.part_path = job.final_path + ".part";
        return job;
    }
};

TEST(DownloadQueue, OneJobRunsAndTheNextWaitsBehindIt) {
    Fixture fixture;
    // With no job running, the new job starts at once and is returned in connecting.
    Job first = create_download_job(fixture.manager, pin("first"), true);
    EXPECT_EQ(first.state, JobState::connecting);
    EXPECT_EQ(first.final_path, (fixture.models / "first.Q4_K_M.gguf").string());
    EXPECT_EQ(first.part_path, first.final_path + ".part");
    fixture.wait_for(first.id, JobState::getting);

    Job second = create_download_job(fixture.manager, pin("second"), true);
    // A second job made while one runs waits, naming the program id of the job ahead of it.
    EXPECT_EQ(second.state, JobState::queued);
    EXPECT_EQ(second.queued_behind, "first");
    // Both jobs are written to downloads.json as soon as they are created.
    EXPECT_EQ(load_job_store(fixture.dir / "downloads.json").value().jobs.size(), 2u);

    // A failed end hands the slot on, so the second job starts with no further call and its
    // queued_behind is cleared.
    fixture.script.end_next_run(first.id, ScriptedTransfer::End::failed);
    fixture.wait_for(second.id, JobState::getting);
    EXPECT_FALSE(find_job(fixture.manager, second.id)->queued_behind);
    fixture.finish(second.id);
    EXPECT_EQ(fixture.script.transfer_runs(first.id), 1);
    EXPECT_EQ(fixture.script.transfer_runs(second.id), 1);
}

TEST(DownloadQueue, AQueuedJobStartedFromManyPlacesRunsOnce) {
    PinnedDownload pinned = pin("qwen");
    Fixture fixture;
    Job queued = create_download_job(fixture.manager, pinned, true);
    fixture.wait_for(queued.id, JobState::getting);
    fixture.finish(queued.id);
    ASSERT_TRUE(wait_for_job_tasks(fixture.manager, 10s));

    // Puts the finished job back in the queue with no task running, then races eight starters at
    // it.
    update_job(fixture.manager, queued.id, true, [](Job& job) { job.state = JobState::queued; });
    std::vector<std::thread> starters;
    for (int i = 0; i < 8; ++i) starters.emplace_back([&] { start_next_queued(fixture.manager); });
    for (std::thread& starter : starters) starter.join();
    fixture.wait_for(queued.id, JobState::getting);
    fixture.finish(queued.id);
    // One run from the first start and exactly one from the eight starters makes 2.
    fixture.expect_transfer_runs(queued.id, 2);
}

TEST(DownloadQueue, ARunThatAsksForAFreshRunGetsItAfterItEnds) {
    Fixture fixture;
    Job job = create_download_job(fixture.manager, pin("qwen"), true);
    // The first run asks for a fresh one and finish ends the second, giving 2 runs that never
    // overlap.
    fixture.script.end_next_run(job.id, ScriptedTransfer::End::run_again);
    fixture.finish(job.id);
    fixture.expect_transfer_runs(job.id, 2);
}

TEST(DownloadQueue, PauseStopsTheRunAndResumeStartsItAgain) {
    Fixture fixture;
    Job job = create_download_job(fixture.manager, pin("qwen"), true);
    Job waiting = create_download_job(fixture.manager, pin("other"), true);
    fixture.wait_for(job.id, JobState::getting);

    // A queued job has no task, so pausing it needs no run to end.
    pause_job(fixture.manager, waiting.id);  // a queued job rests at once
    EXPECT_EQ(find_job(fixture.manager, waiting.id)->state, JobState::paused);
    pause_job(fixture.manager, job.id);
    fixture.wait_for(job.id, JobState::paused);
    ASSERT_TRUE(wait_for_job_tasks(fixture.manager, 10s));
    // With the running job paused, its slot is not handed to the paused queued job.
    EXPECT_EQ(fixture.script.transfer_runs(waiting.id), 0);  // the paused one is not next

    // A resume that comes while the stopped run is still ending starts a
    // new run once that one has ended, never a second one beside it.
    fixture.script.hold_stopped_runs();
    // Run 1 was paused above. This resume starts run 2, and the pause below stops run 2, which is
    // then held. The second resume arrives while run 2 is still running. Releasing the hold ends
    // run 2 and only then starts run 3: 3 runs, with a peak of one.
    auto resumed = resume_download_job(fixture.manager, job.id);
    EXPECT_EQ(resumed->state, JobState::connecting);
    fixture.wait_for(job.id, JobState::getting);
    pause_job(fixture.manager, job.id);
    fixture.wait_for(job.id, JobState::paused);
    resume_download_job(fixture.manager, job.id);
    fixture.script.let_stopped_runs_end();
    fixture.wait_for(job.id, JobState::getting);
    fixture.finish(job.id);
    fixture.expect_transfer_runs(job.id, 3);
}

// A pull returns a getting, queued, offline or disk_full job as it is, and resumes a paused or
// failed one. It rechecks a ready job whose file exists and fetches again one whose file is gone.
// It throws away the bytes of mismatch, hash_resume and check_failed jobs. A cancelled job is left
// beside a new one.
TEST(DownloadPull, APullJoinsResumesOrRechecksItsOwnJob) {
    PinnedDownload pinned = pin("qwen");
    struct Case {
        JobState state;
        bool final_file;
        JobState after;  // of the job the pull returns
        bool same_job;
        bool part_kept;  // the old job's partial file
    };
    const std::vector<Case> cases = {
        {JobState::getting, false, JobState::getting, true, true},
        {JobState::queued, false, JobState::queued, true, true},
        {JobState::offline, false, JobState::offline, true, true},
        {JobState::disk_full, false, JobState::disk_full, true, true},
        {JobState::paused, false, JobState::connecting, true, true},
        {JobState::failed, false, JobState::connecting, true, true},
        {JobState::ready, true, JobState::checking, true, true},
        {JobState::ready, false, JobState::connecting, true, true},  // its file was deleted: fetched again
        // Bytes known to be wrong are fetched again from byte 0 by the same
        // job, never beside it by a second one.
        {JobState::mismatch, false, JobState::connecting, true, false},
        {JobState::mismatch, true, JobState::connecting, true, false},
        {JobState::hash_resume, false, JobState::connecting, true, false},
        {JobState::check_failed, false, JobState::connecting, true, false},
        {JobState::cancelled, false, JobState::connecting, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(enum_name(c.state)) + (c.final_file ? " with its final file" : ""));
        Fixture fixture;
        // The old job claims 3 bytes, resumable, with an etag, so a row that drops its bytes must
        // clear all three fields.
        Job before = fixture.saved(pinned, c.state, "old");
        before.bytes_done = 3;
        before.resumable = true;
        before.etag = "\"v1\"";
        write_file(before.part_path, "old");
        if (c.final_file) write_file(before.final_path, "model");
        fixture.reload({before});
        Job pulled = start_cli_download(fixture.manager, pinned);
        EXPECT_EQ(pulled.state, c.after);
        EXPECT_EQ(pulled.id == before.id, c.same_job);
        EXPECT_EQ(pulled.final_path == before.final_path, c.same_job);
        // A new job sits beside the old one, so the list grows to two.
        EXPECT_EQ(list_download_jobs(fixture.manager).size(), c.same_job ? 1u : 2u);
        EXPECT_EQ(std::filesystem::exists(before.part_path), c.part_kept);
        if (!c.part_kept) {
            EXPECT_EQ(pulled.bytes_done, 0u);
            EXPECT_FALSE(pulled.resumable);
            EXPECT_FALSE(pulled.etag);
        }
        // A job the pull set going is let finish, so the fixture's destructor finds no task left
        // running.
        if (c.after == JobState::checking) fixture.wait_for(pulled.id, JobState::ready);
        if (c.after == JobState::connecting) {
            fixture.finish(pulled.id);
        }
    }
}

// A saved paused job is reused only when program, URL, size and digest all match, the digest
// compared without regard to case. Any other pull gives a new job that starts connecting.
TEST(DownloadPull, OnlyTheSameFileDigestAndSizeReuseAJob) {
    PinnedDownload pinned = pin("qwen");
    struct Case {
        PinnedDownload pull;
        bool same_job;
    };
    PinnedDownload other_url = pinned;
    other_url.url += "?v=2";
    const std::vector<Case> cases = {
        {pin("qwen", 1000, std::string(64, 'A')), true},  // the digest's case does not matter
        {pin("qwen", 999), false},
        {pin("qwen", 1000, std::string(64, 'b')), false},
        {other_url, false},
        {pin("other"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pull.url + " " + std::to_string(c.pull.bytes_total) + " " + c.pull.expected_sha256);
        Fixture fixture;
        Job before = fixture.saved(pinned, JobState::paused, "old");
        fixture.reload({before});
        Job pulled = start_cli_download(fixture.manager, c.pull);
        EXPECT_EQ(pulled.id == before.id, c.same_job);
        EXPECT_EQ(pulled.state, JobState::connecting);
        fixture.finish(pulled.id);
    }
}

// A job saved while checking is checked again by recover_jobs_at_start, which runs the check
// exactly once.
TEST(DownloadPull, ACheckUnderWayAtStartUpIsMadeAgain) {
    PinnedDownload pinned = pin("qwen");
    Fixture fixture;
    Job checking = fixture.saved(pinned, JobState::checking, "checked");
    write_file(checking.part_path, "bytes");
    fixture.reload({checking});
    recover_jobs_at_start(fixture.manager);
    fixture.wait_for(checking.id, JobState::ready);
    EXPECT_EQ(fixture.script.check_runs(checking.id), 1);
}

}  // namespace
}  // namespace norl
