// pull_model through to the library and the local runtime: a download is
// entered in library.json only once its digest matched, a re-download keeps
// its row, and a file that no longer matches is checked again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "eventually.h"
#include "fake_catalog.h"
#include "mcp_tool_session.h"
#include "private_tmpfs.h"

namespace norl::testing {
namespace {

class PullLibrary : public McpToolSession {
protected:
    // A tiny model published in the catalog as `artifact`, its file `name`.
    std::string publish(const std::string& artifact, const std::string& name, std::uint32_t seed) {
        fs::path made = dir_ / ("made-" + name);
        EXPECT_TRUE(fixtures::write_tiny_llama(made, {.seed = seed}).has_value());
        std::string bytes = read_file(made);
        fs::remove(made);
        catalog_.put_file(name, bytes);
        catalog_.publish_plan(artifact, name);
        return bytes;
    }

    // qwen-art published, but served with one byte flipped: its pull ends
    // as a mismatch.
    struct Served {
        std::string pinned;
        std::string wrong;
    };
    Served publish_with_wrong_bytes() {
        Served served{publish("qwen-art", "qwen.gguf", 11), {}};
        served.wrong = served.pinned;
        served.wrong[served.wrong.size() / 2] ^= 0x01;
        catalog_.put_file("qwen.gguf", served.wrong);
        return served;
    }

    void start_with_catalog(std::map<std::string, std::string> extra = {}) {
        extra.emplace("NORL_CATALOG_BASE", catalog_.catalog_base());
        start(std::move(extra));
    }

    Json pull(const std::string& artifact) { return answer("pull_model", {{"id", artifact}}); }

    // Calls pull_model until the job reaches `state` (or any state other
    // than a transfer's or a check's).
    Json pull_until(const std::string& artifact, const std::string& state) {
        Json status;
        EXPECT_TRUE(eventually([&] {
            status = pull(artifact);
            return status["state"] == state || !in_flight(status["state"].get<std::string>());
        }));
        EXPECT_EQ(status["state"], state) << dump_compact(status);
        return status;
    }

    // The job as downloads.json holds it, once `holds` is true of it.
    template <class Holds>
    Json wait_for_saved_job(const Json& job_id, Holds holds) {
        Json job;
        EXPECT_TRUE(eventually([&] {
            auto saved = parse_json(read_file(dir_ / "downloads.json"));
            if (!saved) return false;
            for (const Json& candidate : (*saved)["jobs"])
                if (candidate["id"] == job_id) job = candidate;
            return job.is_object() && holds(job);
        })) << dump_compact(job);
        return job;
    }

    // The saved job once it has reached `state`: a job that ended in a
    // mismatch is not reported by pull_model (the next call fetches the file
    // again).
    Json wait_for_saved_state(const Json& job_id, const std::string& state) {
        return wait_for_saved_job(job_id, [&](const Json& job) { return job["state"] == state; });
    }

    // The saved job once it has come to rest: ready, failed, a mismatch...
    Json wait_for_rest(const Json& job_id) {
        return wait_for_saved_job(job_id,
                                  [](const Json& job) { return !in_flight(job["state"].get<std::string>()); });
    }

    // A plan that pins one GGUF file at `url`.
    void set_plan_with_url(const std::string& artifact, const std::string& url) {
        catalog_.set_plan(artifact, R"({"serve":{"readiness":"ready"},"files":[{"path":"m.Q4_K_M.gguf",)"
                                    R"("format":"gguf","sizeBytes":1000,"sha256":")" +
                                        std::string(64, 'a') + R"(","downloadUrl":")" + url + R"("}]})");
    }

    std::size_t plan_requests(const std::string& artifact) const {
        std::size_t count = 0;
        for (const FakeRequest& request : catalog_.requests())
            if (request.target == "/api/v1/artifacts/" + artifact + "/download-plan") ++count;
        return count;
    }

    static bool in_flight(const std::string& state) {
        return state == "queued" || state == "connecting" || state == "getting" || state == "stalled" ||
               state == "interrupted" || state == "checking";
    }

    Library library() {
        auto read = read_library(dir_.path());
        EXPECT_TRUE(read.has_value());
        return read.value_or(Library{});
    }

    fs::path models() const { return dir_ / "models"; }

    std::uint64_t file_size_or_zero(const fs::path& path) {
        std::error_code error;
        auto size = fs::file_size(path, error);
        return error ? 0 : size;
    }

    // Requests for the file itself (the catalog's download URL and the
    // storage host it leads to), not for plans.
    std::vector<FakeRequest> file_requests() const {
        std::vector<FakeRequest> files;
        for (const FakeRequest& request : catalog_.requests())
            if (request.origin == FakeOrigin::storage || request.target.starts_with("/api/downloads/"))
                files.push_back(request);
        return files;
    }

    Json saved_jobs() {
        auto saved = parse_json(read_file(dir_ / "downloads.json"));
        EXPECT_TRUE(saved.has_value());
        return saved.value_or(Json::object())["jobs"];
    }

    std::vector<std::string> files_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    std::vector<FakeRequest> storage_requests() const {
        std::vector<FakeRequest> storage;
        for (const FakeRequest& request : catalog_.requests())
            if (request.origin == FakeOrigin::storage) storage.push_back(request);
        return storage;
    }

    // The runner in a mount namespace where each of `files` is mounted on
    // itself: it can be written, but removing it fails with EBUSY, for root
    // too.
    void start_with_unremovable(const std::vector<fs::path>& files) {
        start_command(with_paths_mounted_on_themselves(files, runner_command()),
                      {{"NORL_CATALOG_BASE", catalog_.catalog_base()}});
    }

    static std::string unremovable_text(const fs::path& part) {
        return "couldn't remove the partial file " + part.string() + ": Device or resource busy";
    }

    void stop_runner() {
        runner_->close_stdin();
        EXPECT_EQ(runner_->wait(20s), 0);
        runner_.reset();
    }

    enum class Cut { end_of_input, killed };

    // A pull whose body stops halfway; the process ends there, and the next
    // one's pull goes on from the partial file. `next_start` is more of the
    // next process's environment.
    void cut_off_and_resume(Cut cut_by, std::map<std::string, std::string> next_start = {}) {
        const std::string bytes = publish("qwen-art", "qwen.gguf", 11);
        const std::uint64_t cut = bytes.size() / 2;
        catalog_.script(FakeOrigin::storage, {FakeFault{.kind = FakeFault::Kind::stall, .after_bytes = cut}});
        start_with_catalog();
        const Json job_id = pull("qwen-art")["job_id"];
        const fs::path part = models() / "qwen.gguf.part";
        ASSERT_TRUE(eventually([&] { return file_size_or_zero(part) == cut; }));
        if (cut_by == Cut::killed) {
            runner_->kill(SIGKILL);
            runner_->wait(20s);
        } else {
            runner_->close_stdin();
            EXPECT_EQ(runner_->wait(20s), 0);
            // The run saw the pause and recorded it with the bytes it holds.
            EXPECT_EQ(wait_for_saved_state(job_id, "paused")["bytesDone"], cut);
        }
        runner_.reset();
        catalog_.release_stalls();
        EXPECT_EQ(file_size_or_zero(part), cut);

        // The next process rests the job; the next pull resumes it where the
        // partial file ends.
        start_with_catalog(std::move(next_start));
        EXPECT_EQ(pull("qwen-art")["job_id"], job_id);
        wait_for_saved_state(job_id, "ready");
        EXPECT_EQ(read_file(models() / "qwen.gguf"), bytes);
        EXPECT_FALSE(fs::exists(part));
        EXPECT_EQ(files_in(models()), std::vector<std::string>{"qwen.gguf"});
        EXPECT_EQ(saved_jobs().size(), 1u);
        EXPECT_EQ(library().models.size(), 1u);
        std::vector<FakeRequest> storage = storage_requests();
        ASSERT_EQ(storage.size(), 2u);
        EXPECT_FALSE(storage[0].headers.contains("range"));
        EXPECT_EQ(storage[1].headers["range"], "bytes=" + std::to_string(cut) + "-");
    }

    FakeCatalog catalog_;
};

constexpr const char* kCatalogCheckFailed = "Could not check the pinned catalog download. Try again later.";

TEST_F(PullLibrary, PulledModelsGoFirstInTheLibraryAndAnswerThroughTheRuntime) {
    install({"older"});
    publish("qwen-art", "qwen.gguf", 11);
    publish("llama-art", "llama.gguf", 12);
    start_with_catalog();

    Json qwen = pull_until("qwen-art", "ready");
    EXPECT_EQ(qwen["ready"], true);
    ASSERT_TRUE(qwen["model_id"].is_string());
    Library after_first = library();
    ASSERT_EQ(after_first.models.size(), 2u);
    const ModelRow& entered = after_first.models[0];
    EXPECT_EQ(entered.id, qwen["model_id"]);
    EXPECT_EQ(entered.path, (models() / "qwen.gguf").string());
    EXPECT_TRUE(entered.checked);
    EXPECT_TRUE(entered.app_managed);
    EXPECT_EQ(entered.sha256, qwen["sha256"]);
    EXPECT_EQ(after_first.models[1].id, "older");

    Json llama = pull_until("llama-art", "ready");
    Library after_second = library();
    ASSERT_EQ(after_second.models.size(), 3u);
    EXPECT_EQ(after_second.models[0].id, llama["model_id"]);
    EXPECT_EQ(after_second.models[1].id, qwen["model_id"]);
    EXPECT_EQ(after_second.models[2].id, "older");

    // A ready pull answers from its job after a fresh re-hash, without the catalog.
    const std::size_t catalog_requests = catalog_.requests().size();
    EXPECT_EQ(pull("qwen-art"), qwen);
    EXPECT_EQ(catalog_.requests().size(), catalog_requests);

    Json run = answer("run_local_model",
                      {{"prompt", "Say hello"}, {"model", qwen["model_id"]}, {"max_tokens", 4}});
    EXPECT_EQ(run["model_id"], qwen["model_id"]);
    EXPECT_EQ(run["local"], true);
    EXPECT_FALSE(run["reply"].get<std::string>().empty());
}

TEST_F(PullLibrary, DeletedFileIsDownloadedAgainUnderItsRow) {
    const std::string bytes = publish("qwen-art", "qwen.gguf", 11);
    start_with_catalog();
    Json first = pull_until("qwen-art", "ready");
    // The built-in release flags keep the shared store off: nothing of it is made.
    EXPECT_FALSE(fs::exists(dir_ / "shared-store"));

    // The row gets a purpose in the app, and its time is set back, so that
    // the re-download's new time shows.
    Library library_before = library();
    library_before.models[0].purpose = "coding";
    library_before.models[0].added_at = "2020-01-01T00:00:00Z";
    ASSERT_TRUE(write_library(dir_.path(), library_before).has_value());
    fs::remove(models() / "qwen.gguf");

    Json again = pull_until("qwen-art", "ready");
    EXPECT_EQ(again["job_id"], first["job_id"]);
    EXPECT_EQ(again["model_id"], first["model_id"]);
    EXPECT_EQ(read_file(models() / "qwen.gguf"), bytes);
    Library library_after = library();
    ASSERT_EQ(library_after.models.size(), 1u);
    EXPECT_EQ(library_after.models[0].id, first["model_id"]);
    EXPECT_EQ(library_after.models[0].purpose, "coding");
    EXPECT_GT(library_after.models[0].added_at, "2020-01-01T00:00:00Z");
}

TEST_F(PullLibrary, WrongDigestLeavesTheLibraryUntouched) {
    install({"older"});
    const std::string library_text = read_file(dir_ / "library.json");
    publish("qwen-art", "qwen.gguf", 11);
    catalog_.put_file("qwen.gguf", read_file(dir_ / "older.gguf"));  // other bytes than the plan pins
    start_with_catalog();

    Json started = pull("qwen-art");
    Json job = wait_for_saved_state(started["job_id"], "mismatch");
    EXPECT_EQ(job["libraryModelId"], nullptr);
    EXPECT_EQ(job["check"]["verdict"], "mismatched");
    EXPECT_EQ(read_file(dir_ / "library.json"), library_text);
    EXPECT_FALSE(fs::exists(models() / "qwen.gguf"));
}

TEST_F(PullLibrary, AFileChangedAfterAReadyPullIsCheckedAgainAndEndsAsAMismatch) {
    publish("qwen-art", "qwen.gguf", 11);
    start_with_catalog();
    Json ready = pull_until("qwen-art", "ready");
    const std::string library_text = read_file(dir_ / "library.json");

    std::string bytes = read_file(models() / "qwen.gguf");
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(models() / "qwen.gguf", bytes);

    Json checking = pull("qwen-art");
    EXPECT_EQ(checking["state"], "checking") << dump_compact(checking);
    EXPECT_EQ(checking["job_id"], ready["job_id"]);
    Json job = wait_for_saved_state(ready["job_id"], "mismatch");
    EXPECT_EQ(job["check"]["verdict"], "mismatched");
    EXPECT_EQ(read_file(dir_ / "library.json"), library_text);
}

TEST_F(PullLibrary, ADownloadCutOffByTheEndOfInputGoesOnFromItsPartialFile) { cut_off_and_resume(Cut::end_of_input); }

TEST_F(PullLibrary, ADownloadCutOffBySigkillGoesOnFromItsPartialFile) { cut_off_and_resume(Cut::killed); }

// The start reads downloads.json again when it could not for want of
// descriptors: the run has the paused job, and the pull resumes it rather
// than fetch the whole file again beside it.
TEST_F(PullLibrary, ADownloadsFileUnreadOnceAtStartStillGivesThePullItsPausedJob) {
    cut_off_and_resume(Cut::end_of_input, failing_opens(dir_ / "downloads.json", 1, EMFILE));
}

TEST_F(PullLibrary, ADiskFullJobIsTheOnePullAfterPull) {
    // A pinned file of 1 TiB, the largest the download takes: more than this
    // disk has free, so the job waits for space from its start.
    catalog_.set_plan("huge-art", R"({"serve":{"readiness":"ready"},"files":[{"path":"huge.Q4_K_M.gguf",
        "format":"gguf","sizeBytes":1099511627776,"sha256":")" + std::string(64, 'a') + R"(","downloadUrl":")" +
                                      catalog_.download_url("huge-art", "huge.gguf") + R"("}]})");
    start_with_catalog();
    Json first = pull_until("huge-art", "diskFull");
    Json again = pull("huge-art");
    EXPECT_EQ(again["job_id"], first["job_id"]);
    EXPECT_EQ(again["state"], "diskFull");
    auto saved = parse_json(read_file(dir_ / "downloads.json"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["jobs"].size(), 1u);
}

TEST_F(PullLibrary, ADiskThatFillsUpMidBodyWaitsForSpaceAndTheWatcherFinishesTheFile) {
    if (auto reason = private_mounts_unavailable()) GTEST_SKIP() << *reason;
    const std::string bytes = publish("qwen-art", "qwen.gguf", 11);
    const std::uint64_t cut = bytes.size() / 2;
    catalog_.script(FakeOrigin::storage, {FakeFault{.kind = FakeFault::Kind::stall, .after_bytes = cut}});
    // The models folder is a disk of twice the file: the space check at the
    // start lets the download begin.
    fs::create_directory(models());
    start_command(with_private_tmpfs(models(), 2 * bytes.size(), runner_command()),
                  {{"NORL_CATALOG_BASE", catalog_.catalog_base()}});
    const fs::path disk = as_seen_by(runner_->pid(), models());
    const fs::path part = disk / "qwen.gguf.part";

    const Json started = pull("qwen-art");
    ASSERT_TRUE(eventually([&] { return file_size_or_zero(part) == cut; }));
    // Another file takes the rest of the disk while the body waits.
    ASSERT_TRUE(fill_disk_with(disk / "filler"));
    catalog_.release_stalls();

    const Json waiting = pull_until("qwen-art", "diskFull");
    const Json expected = {{"job_id", started["job_id"]},
                           {"state", "diskFull"},
                           {"bytes_done", waiting["bytes_done"]},
                           {"bytes_total", bytes.size()},
                           {"sha256", started["sha256"]},
                           {"model_id", nullptr},
                           {"ready", false},
                           {"instruction", "Call pull_model with the same id to check progress. A model is usable "
                                           "only after ready and SHA-256 verification."}};
    EXPECT_EQ(waiting, expected);
    // The partial file keeps what fitted; the next call reports the same job
    // and starts no other transfer.
    const std::uint64_t held = file_size_or_zero(part);
    EXPECT_GE(held, cut);
    EXPECT_LT(held, bytes.size());
    EXPECT_LE(waiting["bytes_done"].get<std::uint64_t>(), held);
    EXPECT_EQ(pull("qwen-art"), expected);
    auto saved = parse_json(read_file(dir_ / "downloads.json"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["jobs"].size(), 1u);
    EXPECT_EQ(storage_requests().size(), 1u);

    // Space comes back: the disk watcher alone resumes from the partial file.
    fs::remove(disk / "filler");
    wait_for_saved_state(started["job_id"], "ready");
    EXPECT_EQ(pull("qwen-art")["state"], "ready");
    EXPECT_EQ(read_file(disk / "qwen.gguf"), bytes);
    EXPECT_FALSE(fs::exists(part));
    std::vector<FakeRequest> storage = storage_requests();
    ASSERT_EQ(storage.size(), 2u);
    EXPECT_EQ(storage[1].headers["range"], "bytes=" + std::to_string(held) + "-");
}

TEST_F(PullLibrary, WrongBytesAreFetchedAgainByTheSameJobPullAfterPull) {
    const auto [bytes, wrong] = publish_with_wrong_bytes();
    start_with_catalog();

    const Json job_id = pull("qwen-art")["job_id"];
    wait_for_saved_state(job_id, "mismatch");
    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_EQ(pull("qwen-art")["job_id"], job_id);
        wait_for_saved_state(job_id, "mismatch");
    }
    // One job and one file of the artifact's size, however often it is polled.
    EXPECT_EQ(saved_jobs().size(), 1u);
    EXPECT_EQ(files_in(models()), std::vector<std::string>{"qwen.gguf.part"});
    EXPECT_EQ(read_file(models() / "qwen.gguf.part"), wrong);
    std::vector<FakeRequest> storage = storage_requests();
    EXPECT_EQ(storage.size(), 4u);
    for (const FakeRequest& request : storage) EXPECT_FALSE(request.headers.contains("range"));

    // Once the storage serves the pinned bytes, the same job ends ready.
    catalog_.put_file("qwen.gguf", bytes);
    EXPECT_EQ(pull("qwen-art")["job_id"], job_id);
    wait_for_saved_state(job_id, "ready");
    EXPECT_EQ(files_in(models()), std::vector<std::string>{"qwen.gguf"});
    EXPECT_EQ(saved_jobs().size(), 1u);
}

TEST_F(PullLibrary, AFileChangedUnderItsPartialFileIsFetchedAgainByTheSameJob) {
    const std::string bytes = publish("qwen-art", "qwen.gguf", 11);
    catalog_.script(FakeOrigin::storage, {FakeFault{.kind = FakeFault::Kind::drop, .after_bytes = bytes.size() / 2}});
    start_with_catalog();
    const Json job_id = pull("qwen-art")["job_id"];
    wait_for_saved_state(job_id, "failed");  // the connection broke halfway

    // A new upload under another entity tag: the resume gets the whole new
    // file, and the job drops its partial file.
    std::string changed = bytes;
    changed[0] ^= 0x01;
    catalog_.put_file("qwen.gguf", changed, "\"v2\"");
    EXPECT_EQ(pull("qwen-art")["job_id"], job_id);
    wait_for_saved_state(job_id, "hashResume");

    catalog_.put_file("qwen.gguf", bytes, "\"v3\"");
    EXPECT_EQ(pull("qwen-art")["job_id"], job_id);
    wait_for_saved_state(job_id, "ready");
    EXPECT_EQ(read_file(models() / "qwen.gguf"), bytes);
    EXPECT_EQ(files_in(models()), std::vector<std::string>{"qwen.gguf"});
    EXPECT_EQ(saved_jobs().size(), 1u);
}

TEST_F(PullLibrary, AModelsFolderThatIsALinkFailsTheJobBeforeAnyFileRequest) {
    publish("qwen-art", "qwen.gguf", 11);
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", models());
    start_with_catalog();

    const Json job_id = pull("qwen-art")["job_id"];
    Json job = wait_for_saved_state(job_id, "failed");
    EXPECT_EQ(job["failReason"],
              "unsafe downloads directory: the models folder " + models().string() + " must not be a symbolic link");
    // The next poll runs the job again and stops at the same place.
    EXPECT_EQ(pull("qwen-art")["job_id"], job_id);
    EXPECT_TRUE(eventually([&] { return saved_jobs()[0]["strikes"] == 2; })) << dump_compact(saved_jobs());
    EXPECT_TRUE(file_requests().empty());
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(PullLibrary, ADownloadsFolderIsUsedAsWritten) {
    // The host runs in the folder "mine", so that "." names it.
    const fs::path mine = dir_ / "mine";
    fs::create_directory(mine);
    const Command in_mine{"/bin/sh", {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", mine.string(),
                                      norl_binary(), "mcp", "--stdio"}};
    struct Case {
        std::string setting;  // downloadsDir
        fs::path file;        // where the download lands, as the library names it
    };
    const std::vector<Case> cases = {
        {mine.string() + "/", mine / "m0.gguf"},
        {".", "./m1.gguf"},
        {"./", "./m2.gguf"},
    };
    for (std::size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.setting);
        const std::string artifact = "art-" + std::to_string(row);
        const std::string name = "m" + std::to_string(row) + ".gguf";
        const std::string bytes = publish(artifact, name, 20 + static_cast<std::uint32_t>(row));
        write_file(dir_ / "prefs.json", R"({"downloadsDir": ")" + c.setting + R"("})");
        start_command(in_mine, {{"NORL_CATALOG_BASE", catalog_.catalog_base()}});

        Json ready = pull_until(artifact, "ready");
        EXPECT_TRUE(read_file(mine / name) == bytes);
        Library entered = library();
        ASSERT_FALSE(entered.models.empty());
        EXPECT_EQ(entered.models[0].id, ready["model_id"]);
        EXPECT_EQ(entered.models[0].path, c.file.string());
        stop_runner();
    }
}

TEST_F(PullLibrary, ADownloadsFileThatCannotBeReadIsKeptAsBadBeforeTheFirstSave) {
    publish("qwen-art", "qwen.gguf", 11);
    // An earlier process's job of another artifact.
    const std::string earlier = R"({"schemaVersion": 1, "jobs": [{"id": "dl-older-1", "programId": "older",
        "name": "older", "fileName": "older.gguf", "url": "http://127.0.0.1:1/older.gguf", "state": "paused",
        "bytesDone": 0, "speedBps": 0, "etaWithheld": false, "resumable": false, "bytesVerifiedOnDisk": false,
        "strikes": 0, "checkProgress": 0, "handoff": false, "newVersion": false,
        "partPath": "/nowhere/older.gguf.part", "finalPath": "/nowhere/older.gguf",
        "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z"}]})";
    const fs::path file = dir_ / "downloads.json";
    const fs::path bad = dir_ / "downloads.json.bad";
    struct Case {
        std::string name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"open to every user", [&] { write_file(file, earlier, 0666); }},
        {"a symbolic link",
         [&] {
             write_file(dir_ / "kept.json", earlier);
             fs::create_symlink(dir_ / "kept.json", file);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        start_with_catalog();
        const Json job_id = pull("qwen-art")["job_id"];
        wait_for_saved_state(job_id, "ready");
        stop_runner();

        // The new list took the name; the earlier one is kept beside it, a
        // link as a link.
        EXPECT_EQ(saved_jobs().size(), 1u);
        EXPECT_FALSE(fs::is_symlink(file));
        EXPECT_EQ(fs::is_symlink(bad), fs::exists(dir_ / "kept.json"));
        EXPECT_EQ(read_file(bad), earlier);

        fs::remove(file);
        fs::remove(bad);
        fs::remove(dir_ / "kept.json");
        fs::remove_all(models());
    }
}

TEST_F(PullLibrary, ALibraryThatCannotBeReadGetsAClearRefusalAndLaterTakesOnlyFilesThatStillCheckOut) {
    publish("qwen-art", "qwen.gguf", 11);
    publish("llama-art", "llama.gguf", 12);
    ASSERT_EQ(::mkfifo((dir_ / "library.json").c_str(), 0600), 0);
    start_with_catalog();

    const Json qwen_id = pull("qwen-art")["job_id"];
    EXPECT_EQ(wait_for_saved_state(qwen_id, "ready")["libraryModelId"], nullptr);
    const Json llama_id = pull("llama-art")["job_id"];
    EXPECT_EQ(wait_for_saved_state(llama_id, "ready")["libraryModelId"], nullptr);
    const std::string refused =
        "The download is whole and verified, but it could not be entered in the local library. Check that "
        "library.json in the Norl data folder can be read, then call pull_model again.";
    EXPECT_EQ(refusal("pull_model", {{"id", "qwen-art"}}), refused);
    // Asked again: the same answer, with no change of the job and no
    // catalog request.
    const std::string jobs_text = read_file(dir_ / "downloads.json");
    const std::size_t requests = catalog_.requests().size();
    EXPECT_EQ(refusal("pull_model", {{"id", "qwen-art"}}), refused);
    EXPECT_EQ(read_file(dir_ / "downloads.json"), jobs_text);
    EXPECT_EQ(catalog_.requests().size(), requests);

    // Once the library can be read, the next pull enters a model whose file
    // still checks out...
    fs::remove(dir_ / "library.json");
    Json ready = pull("qwen-art");
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["job_id"], qwen_id);
    ASSERT_TRUE(ready["model_id"].is_string());
    EXPECT_EQ(saved_jobs()[0]["libraryModelId"], ready["model_id"]);

    // ...and not one whose file changed meanwhile: that one is checked again
    // and ends as a mismatch, with no row.
    std::string changed = read_file(models() / "llama.gguf");
    changed[changed.size() / 2] ^= 0x01;
    write_file(models() / "llama.gguf", changed);
    EXPECT_EQ(pull("llama-art")["state"], "checking");
    EXPECT_EQ(wait_for_saved_state(llama_id, "mismatch")["libraryModelId"], nullptr);
    Library entered = library();
    ASSERT_EQ(entered.models.size(), 1u);
    EXPECT_EQ(entered.models[0].id, ready["model_id"]);
}

TEST_F(PullLibrary, AResumeAnsweredWithOtherBytesThanAskedForStartsTheFileOver) {
    struct Case {
        std::string name;
        std::int64_t shift;        // where the served bytes start, from the offset asked for
        std::int64_t total_shift;  // how far the stated size is off
    };
    const Case cases[] = {{"earlier bytes", -4096, 0}, {"another size", 0, 1}};
    constexpr std::uint64_t kCut = 1 << 20;
    start_with_catalog();
    for (std::size_t row = 0; row < std::size(cases); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        const std::string artifact = "art-" + std::to_string(row);
        const std::string name = "m" + std::to_string(row) + ".gguf";
        const std::string bytes = publish(artifact, name, 20 + static_cast<std::uint32_t>(row));
        ASSERT_GT(bytes.size(), kCut);
        const std::uint64_t first = kCut + c.shift;
        const std::uint64_t last = first + (bytes.size() - kCut) - 1;
        const std::string range = "content-range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                  std::to_string(bytes.size() + c.total_shift) + "\r\n";
        catalog_.script(FakeOrigin::storage,
                        {FakeFault{.kind = FakeFault::Kind::drop, .after_bytes = kCut},
                         FakeFault{.kind = FakeFault::Kind::wrong_range, .headers = range, .range_shift = c.shift}});

        // The connection breaks after 1 MiB; the next pull resumes from there.
        const Json job_id = pull(artifact)["job_id"];
        EXPECT_EQ(wait_for_rest(job_id)["state"], "failed");
        EXPECT_EQ(file_size_or_zero(models() / (name + ".part")), kCut);
        EXPECT_EQ(pull(artifact)["job_id"], job_id);

        // The reply's bytes are not appended: the file is fetched whole again.
        EXPECT_EQ(wait_for_rest(job_id)["state"], "ready");
        EXPECT_EQ(read_file(models() / name), bytes);
        std::vector<std::string> ranges;
        for (const FakeRequest& request : storage_requests())
            if (request.target.starts_with("/files/" + name + "?"))
                ranges.push_back(request.headers.contains("range") ? request.headers.at("range") : "none");
        EXPECT_EQ(ranges, (std::vector<std::string>{"none", "bytes=" + std::to_string(kCut) + "-", "none"}));
    }
}

TEST_F(PullLibrary, AResumeThatWouldDropAPartialFileThatCannotBeRemovedFailsTheJob) {
    if (auto reason = private_mounts_unavailable()) GTEST_SKIP() << *reason;
    constexpr std::uint64_t kCut = 1 << 20;
    // What the storage answers the resume with: each would drop the partial file.
    struct Case {
        std::string name;
        std::function<FakeFault(const std::string& bytes)> reply;
    };
    const auto range = [](std::uint64_t first, std::uint64_t last, std::uint64_t size) {
        return "content-range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
               std::to_string(size) + "\r\n";
    };
    const std::vector<Case> cases = {
        {"a partial reply of earlier bytes",
         [&](const std::string& bytes) {
             return FakeFault{.kind = FakeFault::Kind::wrong_range,
                              .headers = range(kCut - 4096, bytes.size() - 4097, bytes.size()),
                              .range_shift = -4096};
         }},
        {"416", [](const std::string&) { return FakeFault{.kind = FakeFault::Kind::status, .status = 416}; }},
        {"the same file whole",
         [](const std::string& bytes) {
             return FakeFault{.kind = FakeFault::Kind::status, .status = 200, .headers = "etag: \"v1\"\r\n",
                              .body = bytes};
         }},
        {"a changed file whole",
         [](const std::string& bytes) {
             return FakeFault{.kind = FakeFault::Kind::status, .status = 200, .headers = "etag: \"v2\"\r\n",
                              .body = bytes};
         }},
        {"a partial reply longer than the file",
         [&](const std::string& bytes) {
             return FakeFault{.kind = FakeFault::Kind::status, .status = 206,
                              .headers = range(kCut, bytes.size() - 1, bytes.size()),
                              .body = std::string(bytes.size() - kCut + 1, 'x')};
         }},
    };
    // The first host: each download breaks after 1 MiB and keeps its partial file.
    start_with_catalog();
    std::vector<std::string> files;
    std::vector<Json> job_ids;
    std::vector<fs::path> parts;
    for (std::size_t row = 0; row < cases.size(); ++row) {
        const std::string name = "m" + std::to_string(row) + ".gguf";
        files.push_back(publish("art-" + std::to_string(row), name, 30 + static_cast<std::uint32_t>(row)));
        ASSERT_GT(files.back().size(), kCut);
        catalog_.script(FakeOrigin::storage, {FakeFault{.kind = FakeFault::Kind::drop, .after_bytes = kCut}});
        job_ids.push_back(pull("art-" + std::to_string(row))["job_id"]);
        EXPECT_EQ(wait_for_rest(job_ids.back())["state"], "failed");
        parts.push_back(models() / (name + ".part"));
        ASSERT_EQ(file_size_or_zero(parts.back()), kCut);
    }
    stop_runner();

    // The next host cannot remove them: the job fails and names the file,
    // after the one request, with nothing started over or appended.
    start_with_unremovable(parts);
    for (std::size_t row = 0; row < cases.size(); ++row) {
        SCOPED_TRACE(cases[row].name);
        const std::string held = read_file(parts[row]);
        const std::size_t requests = file_requests().size();
        catalog_.script(FakeOrigin::storage, {cases[row].reply(files[row])});
        EXPECT_EQ(pull("art-" + std::to_string(row))["job_id"], job_ids[row]);
        Json job = wait_for_rest(job_ids[row]);
        EXPECT_EQ(job["state"], "failed");
        EXPECT_EQ(job["failReason"], unremovable_text(parts[row]));
        EXPECT_EQ(file_requests().size(), requests + 2);  // the catalog's redirect and the storage
        EXPECT_TRUE(read_file(parts[row]) == held);
    }
}

TEST_F(PullLibrary, AJobToStartOverWhosePartialFileCannotBeRemovedFailsInsteadOfResumingIt) {
    if (auto reason = private_mounts_unavailable()) GTEST_SKIP() << *reason;
    const std::string wrong = publish_with_wrong_bytes().wrong;
    start_with_catalog();
    const Json job_id = pull("qwen-art")["job_id"];
    const Json mismatched = wait_for_saved_state(job_id, "mismatch");
    stop_runner();
    const fs::path part = models() / "qwen.gguf.part";

    // A pull starts a job in these states over from byte 0.
    for (const std::string state : {"mismatch", "checkFailed"}) {
        SCOPED_TRACE(state);
        Json saved = parse_json(read_file(dir_ / "downloads.json")).value_or(Json::object());
        saved["jobs"][0]["state"] = state;
        write_file(dir_ / "downloads.json", dump_compact(saved));
        const std::size_t requests = file_requests().size();
        start_with_unremovable({part});

        Json reply = pull("qwen-art");
        EXPECT_EQ(reply["job_id"], job_id);
        EXPECT_EQ(reply["state"], "failed");
        // The job keeps what it knew of the wrong bytes, so that no later run
        // takes them for the start of the file.
        Json job = wait_for_rest(job_id);
        EXPECT_EQ(job["failReason"], unremovable_text(part));
        EXPECT_EQ(job["bytesDone"], wrong.size());
        EXPECT_EQ(job["etag"], mismatched["etag"]);
        EXPECT_TRUE(read_file(part) == wrong);
        EXPECT_EQ(file_requests().size(), requests);
        stop_runner();
    }
}

TEST_F(PullLibrary, APlanUrlWithAUserOrPasswordIsNoReadyDownloadUrl) {
    start_with_catalog();
    const std::string url = catalog_.download_url("qwen-art", "m.Q4_K_M.gguf");
    ASSERT_TRUE(url.starts_with("http://"));
    for (const std::string user_info : {"user:pw@", "user@", ":pw@"}) {
        SCOPED_TRACE(user_info);
        set_plan_with_url("qwen-art", "http://" + user_info + url.substr(7));
        EXPECT_EQ(refusal("pull_model", {{"id", "qwen-art"}}), "No ready download URL.");
    }
    // No job was made, no download asked for, and nothing kept the user or
    // the password.
    EXPECT_FALSE(fs::exists(dir_ / "downloads.json"));
    for (const FakeRequest& request : catalog_.requests())
        EXPECT_TRUE(request.target.starts_with("/api/v1/artifacts/")) << request.target;
    const std::string egress = read_file(dir_ / "egress.jsonl");
    EXPECT_EQ(egress.find("user"), std::string::npos) << egress;
    EXPECT_EQ(egress.find("pw"), std::string::npos) << egress;
}

TEST_F(PullLibrary, ABusyCatalogsUsableDelayIsNotHiddenByAnUnusableOne) {
    // Either key alone asks for longer than the tool waits: the pull ends
    // after the first answer, without a second request.
    const std::string bodies[] = {
        R"({"retry_after_s":-1,"retryAfterSeconds":40})",
        R"({"retry_after_s":-0.5,"retryAfterSeconds":40})",
        R"({"retry_after_s":"1","retryAfterSeconds":40})",
        R"({"retry_after_s":40,"retryAfterSeconds":1})",
    };
    start_with_catalog();
    for (std::size_t row = 0; row < std::size(bodies); ++row) {
        SCOPED_TRACE(bodies[row]);
        const std::string artifact = "busy-" + std::to_string(row);
        catalog_.script(FakeOrigin::catalog, {FakeFault{.kind = FakeFault::Kind::status, .status = 503,
                                                        .headers = "content-type: application/json\r\n",
                                                        .body = bodies[row]}});
        EXPECT_EQ(refusal("pull_model", {{"id", artifact}}), kCatalogCheckFailed);
        EXPECT_EQ(plan_requests(artifact), 1u);
    }
}

TEST_F(PullLibrary, AnUnusableCatalogSettingIsNamedOnceOnStandardError) {
    const std::string base = catalog_.catalog_base();
    for (const std::string& setting : {std::string("ftp://127.0.0.1:1"), base + "/api", base + "//", base + "?x=1"}) {
        SCOPED_TRACE(setting);
        publish("qwen-art", "qwen.gguf", 11);
        start({{"NORL_CATALOG_BASE", setting}});
        EXPECT_EQ(refusal("pull_model", {{"id", "qwen-art"}}), kCatalogCheckFailed);
        EXPECT_EQ(refusal("pull_model", {{"id", "qwen-art"}}), kCatalogCheckFailed);
        runner_->close_stdin();
        EXPECT_EQ(runner_->wait(20s), 0);
        EXPECT_EQ(runner_->read_stderr(),
                  "NORL_CATALOG_BASE is not used, so pull_model is refused: set it to an origin such as "
                  "https://catalog.example or http://127.0.0.1:8080 (https, or http on 127.0.0.1, localhost or "
                  "[::1]; no path, query or user name).\n");
        runner_.reset();
    }
    EXPECT_TRUE(catalog_.requests().empty());
    EXPECT_FALSE(fs::exists(dir_ / "downloads.json"));
}

TEST_F(PullLibrary, ACatalogOriginWithOneTrailingSlashIsUsed) {
    const std::string bytes = publish("qwen-art", "qwen.gguf", 11);
    start({{"NORL_CATALOG_BASE", catalog_.catalog_base() + "/"}});
    pull_until("qwen-art", "ready");
    EXPECT_EQ(read_file(models() / "qwen.gguf"), bytes);
    EXPECT_EQ(catalog_.requests().front().target, "/api/v1/artifacts/qwen-art/download-plan");
}

}  // namespace
}  // namespace norl::testing
