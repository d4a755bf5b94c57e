/*
 * Tests finish_download, which checks a finished transfer against its expected size and digest. On
 * a match it gives the file its final name, adds it to the library through the completion hook,
 * and starts the next queued job. The fixture stores "qwen" in the getting state, plus any queued
 * jobs, and installs a transfer runner that only records ids, so the start of the next job is seen
 * without a network. Further cases cover a size mismatch, digest mismatch, missing digest, unsafe
 * path, a pause or cancel asked during hashing, and an invalid library. The size and file-change
 * helpers are tested last.
 */
#include <gtest/gtest.h>

#include "core/digest.h"
#include "download/download_finish.h"
#include "eventually.h"
#include "store/library.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 1000 bytes whose digest is each job's expected digest.
const std::string kContent(1000, 'w');
const std::string kDigest = sha256_hex(kContent);

struct Fixture {
    TempDir dir;
    fs::path models = dir / "models";
    DownloadManager manager;
    std::vector<std::string> transfers_started;
    // Guards transfers_started, since the runner may be called from a job task rather than the
    // test thread.
    std::mutex mutex;

    // The job "qwen" as its transfer ends, and any queued behind it.
    explicit Fixture(const std::vector<std::string>& queued = {}) {
        fs::create_directories(models);
        std::vector<Job> jobs = {job("qwen")};
        for (const std::string& name : queued) jobs.push_back(job(name, JobState::queued));
        write_file(dir / "downloads.json", job_list_to_text(jobs));
        manager = load_download_manager(new_egress_handle(dir / "egress.jsonl"), dir / "downloads.json", models,
                                        [](const Job&) {}).value();
        // The first runner records each started transfer; the second is left empty.
        install_job_runners(manager, JobRunners{[this](const DownloadManager&, const std::string& id) {
                                                    std::lock_guard lock(mutex);
                                                    transfers_started.push_back(id);
                                                },
                                                {}});
    }

    // strikes starts at 2 so a test can see that a verified finish resets it to 0.
    Job job(const std::string& name, JobState state = JobState::getting) {
        Job job;
        job.id = "dl-" + name + "-1";
        job.program_id = name;
        job.name = name;
        job.state = state;
        job.final_path = (models / (name + ".gguf")).string();
        job.part_path = job.final_path + ".part";
        job.expected_sha256 = kDigest;
        job.bytes_total = kContent.size();
        job.strikes = 2;
        job.created_at = job.updated_at = "2026-01-01T00:00:00Z";
        return job;
    }

    void install_hook() {
        // The hook's context is rooted at the temp dir, which is where library.json is looked for.
        install_download_completion_hook(manager, std::make_shared<ModelsDirContext>(new_models_dir_context(dir.path())));
    }

    Job finish(const std::string& id = "dl-qwen-1") {
        finish_download(manager, id);
        // Returns the job as stored after the finish, not the copy built by job().
        return *find_job(manager, id);
    }

    // The tasks use this fixture: none may outlive it.
    ~Fixture() { wait_for_job_tasks(manager, std::chrono::minutes(1)); }

    std::vector<std::string> started() {
        // Waiting for the job tasks first makes sure a transfer started by the finish has been
        // recorded.
        wait_for_job_tasks(manager, std::chrono::minutes(1));
        std::lock_guard lock(mutex);
        return transfers_started;
    }
};

TEST(FinishDownload, MatchedFileTakesItsFinalNameEntersTheLibraryAndTheNextJobStarts) {
    Fixture fixture({"llama"});
    write_file(fixture.models / "qwen.gguf.part", kContent);
    fixture.install_hook();

    Job done = fixture.finish();
    EXPECT_EQ(done.state, JobState::ready);
    EXPECT_EQ(done.strikes, 0u);
    EXPECT_EQ(done.check_progress, 1.0f);
    EXPECT_TRUE(done.bytes_verified_on_disk);
    ASSERT_TRUE(done.check);
    EXPECT_EQ(done.check->verdict, CheckVerdict::matched);
    EXPECT_EQ(done.check->actual_sha256, kDigest);
    EXPECT_FALSE(fs::exists(done.part_path));
    EXPECT_EQ(read_file(done.final_path), kContent);

    Library library = *read_library(fixture.dir.path());
    ASSERT_EQ(library.models.size(), 1u);
    EXPECT_EQ(done.library_model_id, library.models[0].id);
    EXPECT_EQ(library.models[0].path, done.final_path);
    // Only the queued job starts; "qwen" itself is ready.
    EXPECT_EQ(fixture.started(), std::vector<std::string>{"dl-llama-1"});

    // Checked again (the file is final now): ready again, the same row.
    fixture.finish();
    Job again = fixture.finish();
    EXPECT_EQ(again.state, JobState::ready);
    EXPECT_EQ(again.library_model_id, done.library_model_id);
    EXPECT_EQ(read_library(fixture.dir.path())->models.size(), 1u);
}

TEST(FinishDownload, OutcomesOtherThanReady) {
    struct Case {
        const char* what;
        std::function<void(Fixture&, Job&)> set_up;  // the job as stored before the finish
        JobState state;
        std::optional<std::string> fail_reason;
        bool part_kept;
    };
    // A size mismatch fails before hashing and carries a reason. A missing digest gives
    // check_failed. A final path outside the models folder is refused. When both pause and cancel
    // are asked, cancel wins. In each case the part file is kept and nothing reaches the library.
    const std::vector<Case> cases = {
        {"one byte short", [](Fixture& f, Job&) { write_file(f.models / "qwen.gguf.part", kContent.substr(1)); },
         JobState::failed, "The download size does not match the confirmed file.", true},
        {"other digest",
         [](Fixture& f, Job& job) {
             write_file(f.models / "qwen.gguf.part", kContent);
             job.expected_sha256 = sha256_hex("other");
         },
         JobState::mismatch, std::nullopt, true},
        {"no digest",
         [](Fixture& f, Job& job) {
             write_file(f.models / "qwen.gguf.part", kContent);
             job.expected_sha256.reset();
         },
         JobState::check_failed, std::nullopt, true},
        {"unsafe name",
         [](Fixture& f, Job& job) {
             write_file(f.models / "qwen.gguf.part", kContent);
             job.final_path = (f.dir / "qwen.gguf").string();
             job.part_path = (f.models / "qwen.gguf.part").string();
         },
         JobState::failed, "Unsafe model file path.", true},
        {"pause asked while hashing",
         [](Fixture& f, Job& job) {
             write_file(f.models / "qwen.gguf.part", kContent);
             job_control(f.manager, job.id)->pause_requested = true;
         },
         JobState::paused, std::nullopt, true},
        {"cancel asked while hashing",
         [](Fixture& f, Job& job) {
             write_file(f.models / "qwen.gguf.part", kContent);
             job_control(f.manager, job.id)->pause_requested = true;
             job_control(f.manager, job.id)->cancel_requested = true;
         },
         JobState::cancelled, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fixture;
        fixture.install_hook();
        Job stored = fixture.job("qwen");
        c.set_up(fixture, stored);
        // Stores the altered job in place of the fixture's, so the finish sees it.
        update_job(fixture.manager, stored.id, true, [&](Job& job) { job = stored; });

        Job after = fixture.finish();
        EXPECT_EQ(after.state, c.state);
        EXPECT_EQ(after.fail_reason, c.fail_reason);
        EXPECT_EQ(fs::exists(stored.part_path), c.part_kept);
        EXPECT_FALSE(fs::exists(fixture.models / "qwen.gguf"));
        EXPECT_FALSE(fs::exists(fixture.dir / "library.json"));
        EXPECT_EQ(after.library_model_id, std::nullopt);
    }
}

// No hook is installed here, so only the file check and the state are tested.
TEST(FinishDownload, ChecksTheFinalFileWhenThePartFileIsGone) {
    Fixture fixture;
    write_file(fixture.models / "qwen.gguf", kContent);
    Job done = fixture.finish();
    EXPECT_EQ(done.state, JobState::ready);
    EXPECT_EQ(read_file(done.final_path), kContent);
    // Without a hook the library is not touched and the id stays as it was.
    EXPECT_EQ(done.library_model_id, std::nullopt);
    EXPECT_FALSE(fs::exists(fixture.dir / "library.json"));
}

TEST(FinishDownload, InvalidLibraryLeavesTheJobReadyWithoutAModelAndTheFileAsItWas) {
    Fixture fixture;
    fixture.install_hook();
    write_file(fixture.models / "qwen.gguf.part", kContent);
    // A model entry with only an id makes the library invalid.
    const std::string damaged = "{\"models\": [{\"id\": \"x\"}]}";
    write_file(fixture.dir / "library.json", damaged);

    Job done = fixture.finish();
    EXPECT_EQ(done.state, JobState::ready);
    EXPECT_EQ(done.library_model_id, std::nullopt);
    // The invalid library file is left byte for byte as it was, yet the job still becomes ready.
    EXPECT_EQ(read_file(fixture.dir / "library.json"), damaged);
}

TEST(FinishDownload, SizeAndChangeTests) {
    FileFacts file;
    file.regular = true;
    file.size = 1000;
    file.modified_ns = 5;
    FileFacts big = file;
    big.size = std::uint64_t{1} << 40;
    FileFacts bigger = big;
    bigger.size += 1;
    Result<FileFacts> missing = fail("gone", ENOENT);

    // When a confirmed size exists it must match exactly. Without one, sizes up to 2^40 bytes pass
    // and one byte more fails. A failed stat never passes.
    EXPECT_TRUE(size_matches_confirmed(file, 1000));
    EXPECT_FALSE(size_matches_confirmed(file, 999));
    EXPECT_TRUE(size_matches_confirmed(file, std::nullopt));
    EXPECT_TRUE(size_matches_confirmed(big, std::nullopt));
    EXPECT_FALSE(size_matches_confirmed(bigger, std::nullopt));
    EXPECT_FALSE(size_matches_confirmed(missing, std::nullopt));

    FileFacts touched = file;
    touched.modified_ns = 6;
    FileFacts grown = file;
    grown.size = 1001;
    FileFacts link = file;
    link.regular = false;
    // A file counts as unchanged only if facts from before exist, the new stat succeeds, and size,
    // modification time and being a regular file all match.
    EXPECT_TRUE(file_unchanged_since(file, file));
    EXPECT_FALSE(file_unchanged_since(std::nullopt, file));
    EXPECT_FALSE(file_unchanged_since(file, touched));
    EXPECT_FALSE(file_unchanged_since(file, grown));
    EXPECT_FALSE(file_unchanged_since(file, link));
    EXPECT_FALSE(file_unchanged_since(file, missing));
}

}  // namespace
}  // namespace norl
