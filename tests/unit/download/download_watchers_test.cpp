/*
 * Tests the two watcher loops that wait out an offline or disk-full download job and then hand it
 * back to the transfer runner, plus the space_needed rule the disk watcher uses. Each test builds
 * a Fixture: it writes a one-job list to disk, loads a DownloadManager from it, and installs a
 * runner that only records the ids it is asked to start. The watcher is given a fake sleep that
 * records each requested duration. On a chosen round it can change the world, such as starting a
 * server or pausing the job. After the watcher returns, the tests compare the recorded sleeps, the
 * job's state and the started transfers.
 */
#include <gtest/gtest.h>

#include <limits>

#include "download/download_watchers.h"
#include "temp_dir.h"
#include "test_http_server.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestHttpServer;
using testing::write_file;

struct Fixture {
    TempDir dir;
    DownloadManager manager;
    std::vector<std::string> transfers_started;
    std::vector<std::chrono::milliseconds> sleeps;
    std::mutex mutex;

    // The default total of 1000 bytes is small enough that the disk watcher finds room at its
    // first round; the disk-full test passes 2^62 to get the opposite.
    Fixture(JobState state, std::string url, std::optional<std::uint64_t> bytes_total = 1000) {
        Job job;
        job.id = "dl-qwen-1";
        job.state = state;
        job.url = std::move(url);
        job.final_path = (dir / "models" / "qwen.gguf").string();
        job.part_path = job.final_path + ".part";  // its folder is gone: measured at the nearest parent
        job.bytes_total = bytes_total;
        // The list must be on disk before load_download_manager reads it; the egress log also
        // lives in the temp folder, so the offline test can look for it afterwards.
        write_file(dir / "downloads.json", job_list_to_text({job}));
        manager = load_download_manager(new_egress_handle(dir / "egress.jsonl"), dir / "downloads.json",
                                        dir / "models", [](const Job&) {}).value();
        // Transfers may be started from a job task on another thread, so the runner records under
        // the mutex that started() also takes; the second runner is left empty.
        install_job_runners(manager, JobRunners{[this](const DownloadManager&, const std::string& id) {
                                                    std::lock_guard lock(mutex);
                                                    transfers_started.push_back(id);
                                                },
                                                {}});
    }

    // A sleep that takes no time and runs `round` (1, 2, ...) before it returns.
    WatcherSleep sleep(std::function<void(int)> round = {}) {
        // The duration is pushed before the callback runs, so the callback sees a 1-based count:
        // the third sleep calls round(3) after three durations are stored.
        return [this, round](std::chrono::milliseconds duration) {
            sleeps.push_back(duration);
            if (round) round(static_cast<int>(sleeps.size()));
        };
    }

    // Dereferences the lookup, so the job must still be in the list.
    JobState state() { return find_job(manager, "dl-qwen-1")->state; }
    // The tasks use this fixture: none may outlive it.
    ~Fixture() { wait_for_job_tasks(manager, std::chrono::minutes(1)); }

    std::vector<std::string> started() {
        // Waiting first lets a transfer launched as a background task record its id before the
        // copy is taken.
        wait_for_job_tasks(manager, std::chrono::minutes(1));
        std::lock_guard lock(mutex);
        return transfers_started;
    }
};

// The port is taken while closed, so the first probes get no answer.
TEST(OfflineWatcher, ResumesTheJobOnceTheServiceAnswersAgain) {
    const std::uint16_t port = TestHttpServer::closed_port();
    Fixture fixture(JobState::offline, "http://127.0.0.1:" + std::to_string(port) + "/api/downloads/qwen/q.gguf");
    std::unique_ptr<TestHttpServer> service;
    // The server starts inside the third sleep, so the probe after it is the first to succeed;
    // this gives exactly three offline rounds before the job becomes interrupted and is started
    // once.
    offline_watcher(fixture.manager, "dl-qwen-1", fixture.sleep([&](int round) {
        if (round == 3)
            service = std::make_unique<TestHttpServer>(port, [](const auto&) { return TestHttpServer::response(200, ""); });
    }));
    EXPECT_EQ(fixture.sleeps, std::vector<std::chrono::milliseconds>(3, kOfflineRound));
    EXPECT_EQ(fixture.state(), JobState::interrupted);
    EXPECT_EQ(fixture.started(), std::vector<std::string>{"dl-qwen-1"});
    // Every probe was recorded before it was sent.
    EXPECT_TRUE(fs::exists(fixture.dir / "egress.jsonl"));
}

// The service answers from the first probe, so only the job's own state keeps the watcher looping
// here.
TEST(OfflineWatcher, AJobMovedOnOrAskedToPauseIsLeftAlone) {
    TestHttpServer service(0, [](const auto&) { return TestHttpServer::response(200, ""); });
    const std::string url = "http://127.0.0.1:" + std::to_string(service.port()) + "/api/downloads/qwen/q.gguf";
    Fixture fixture(JobState::offline, url);
    // A pause asked for keeps the job offline while the service answers;
    // when the job is paused the watcher ends.
    job_control(fixture.manager, "dl-qwen-1")->pause_requested = true;
    offline_watcher(fixture.manager, "dl-qwen-1", fixture.sleep([&](int round) {
        // Setting paused during round 3 is what ends the loop; no transfer is started.
        if (round == 3) set_job_state(fixture.manager, "dl-qwen-1", JobState::paused);
    }));
    EXPECT_EQ(fixture.sleeps.size(), 3u);
    EXPECT_EQ(fixture.state(), JobState::paused);
    EXPECT_TRUE(fixture.started().empty());

    // A job gone from the list ends the watcher at its first round.
    Fixture other(JobState::offline, url);
    // Even with no such job, the watcher sleeps once before it looks, so one round is recorded.
    offline_watcher(other.manager, "dl-unknown-1", other.sleep());
    EXPECT_EQ(other.sleeps.size(), 1u);
}

TEST(DiskWatcher, ResumesOnlyWhenTheRestFitsWithATenthToSpare) {
    Fixture small(JobState::disk_full, "https://catalog.example/a");
    // 1000 bytes plus a tenth fits at once, so the watcher sleeps a single kDiskRound and then
    // restarts the job.
    disk_space_watcher(small.manager, "dl-qwen-1", small.sleep());
    EXPECT_EQ(small.sleeps, std::vector<std::chrono::milliseconds>{kDiskRound});
    EXPECT_EQ(small.state(), JobState::interrupted);
    EXPECT_EQ(small.started(), std::vector<std::string>{"dl-qwen-1"});

    // 2^62 bytes plus a tenth never fits, so only pausing the job on round 4 stops the watcher.
    Fixture huge(JobState::disk_full, "https://catalog.example/a", std::uint64_t{1} << 62);
    disk_space_watcher(huge.manager, "dl-qwen-1", huge.sleep([&](int round) {
        if (round == 4) set_job_state(huge.manager, "dl-qwen-1", JobState::paused);
    }));
    EXPECT_EQ(huge.sleeps.size(), 4u);
    EXPECT_EQ(huge.state(), JobState::paused);
    EXPECT_TRUE(huge.started().empty());
}

TEST(DiskWatcher, SpaceNeeded) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::optional<std::uint64_t> total;
        std::uint64_t done;
        std::optional<std::uint64_t> needed;
    };
    // Needed space is the bytes still to come plus a tenth of them, and at least 1. For example,
    // 1000 total with 900 done leaves 100, plus 10, giving 110. A done count at or past the total,
    // or an unknown total, gives 1. With kMax, adding the tenth would overflow, so nothing is
    // returned. With kMax/11*10 the tenth is exactly kMax/11, and the sum still fits.
    const std::vector<Case> cases = {
        {1000, 0, 1100}, {1000, 900, 110}, {1000, 1000, 1}, {1000, 1200, 1},
        {std::nullopt, 50, 1}, {kMax, 0, std::nullopt}, {kMax / 11 * 10, 0, kMax / 11 * 10 + kMax / 11},
    };
    for (const Case& c : cases) {
        Job job;
        job.bytes_total = c.total;
        job.bytes_done = c.done;
        // The unknown total prints as 0 so a failing case can still be told apart.
        EXPECT_EQ(space_needed(job), c.needed) << c.total.value_or(0) << " " << c.done;
    }
}

}  // namespace
}  // namespace norl
