/*
 * Checks the download jobs file: job_list_to_text must write a fixed, pretty-printed JSON text
 * with every key in a set order, and job_list_from_text must read it back exactly and reject any
 * malformed job. Records may also be arrays of their values in key order. load_job_store and
 * save_download_jobs share a JobStore holding the jobs, the file path and a keep_file flag. A load
 * decides whether an unreadable or broken file is moved aside to "<name>.bad" or kept untouched,
 * and the next save acts on that. Saves write to a temporary file and rename it over the target,
 * report a failure once on stderr, and skip unforced saves that come too soon.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "core/stored_file_caps.h"
#include "download/jobs_file.h"
#include "fresh_process.h"
#include "temp_dir.h"

namespace norl {
namespace {

using testing::in_fresh_process;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sets nearly every field to a value that is not its default, so a round trip that dropped or
// misread any field would show in the text comparison.
Job sample_job() {
    Job job;
    job.id = "dl-qwen-17000000000001";
    job.program_id = "qwen";
    job.name = "qwen";
    job.file_name = "models/Qwen.Q4.gguf";
    job.url = "https://catalog.example/qwen";
    // Sixty-four characters, the length of a SHA-256 digest written in hex.
    job.expected_sha256 = std::string(64, 'a');
    job.state = JobState::disk_full;
    job.bytes_done = 1024;
    job.bytes_total = 4096;
    job.check_progress = 0.1f;
    // Positional fields in written order: verdict, actual digest, expected digest (absent here, so
    // written as null), bytes hashed and check time.
    job.check = CheckResult{CheckVerdict::mismatched, std::string(64, 'b'), std::nullopt, 4096, "2026-01-02T03:04:05Z"};
    job.part_path = "/m/Qwen.Q4.gguf.part";
    job.final_path = "/m/Qwen.Q4.gguf";
    job.library_model_id = "lib-1";
    job.created_at = "2026-01-02T03:04:05Z";
    job.updated_at = "2026-01-02T03:04:06Z";
    return job;
}

// The exact text for sample_job: two-space indentation, keys in a fixed order, unset optionals as
// null, and the defaults managed true and scanFlagged false written out.
constexpr const char* kSampleText = R"({
  "schemaVersion": 1,
  "jobs": [
    {
      "id": "dl-qwen-17000000000001",
      "programId": "qwen",
      "name": "qwen",
      "fileName": "models/Qwen.Q4.gguf",
      "url": "https://catalog.example/qwen",
      "expectedSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "state": "diskFull",
      "bytesDone": 1024,
      "bytesTotal": 4096,
      "speedBps": 0,
      "etaSeconds": null,
      "etaWithheld": false,
      "resumable": false,
      "bytesVerifiedOnDisk": false,
      "strikes": 0,
      "resumedAtPct": null,
      "queuedBehind": null,
      "failReason": null,
      "checkProgress": 0.1,
      "check": {
        "verdict": "mismatched",
        "actualSha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
        "expectedSha256": null,
        "bytesHashed": 4096,
        "checkedAt": "2026-01-02T03:04:05Z"
      },
      "handoff": false,
      "newVersion": false,
      "etag": null,
      "partPath": "/m/Qwen.Q4.gguf.part",
      "finalPath": "/m/Qwen.Q4.gguf",
      "clearedBytes": null,
      "libraryModelId": "lib-1",
      "managed": true,
      "createdAt": "2026-01-02T03:04:05Z",
      "updatedAt": "2026-01-02T03:04:06Z",
      "licenseLabel": null,
      "scanFlagged": false
    }
  ]
})";

// Both the struct and its re-read copy must give this text byte for byte, so any reordering or
// formatting change fails. An empty list still writes schemaVersion and puts "jobs": [] on one
// line.
TEST(JobsFile, WritesEveryKeyInOrderAndReadsItBack) {
    EXPECT_EQ(job_list_to_text({sample_job()}), kSampleText);
    auto jobs = job_list_from_text(kSampleText);
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ(job_list_to_text(*jobs), kSampleText);
    EXPECT_EQ(job_list_to_text({}), "{\n  \"schemaVersion\": 1,\n  \"jobs\": []\n}");
}

TEST(JobsFile, CheckProgressIsWrittenInItsShortestForm) {
    Job job = sample_job();
    // Whole values keep ".0", and 0.3f is written as "0.3" rather than its longer exact decimal
    // expansion.
    for (auto [value, text] : {std::pair{0.0f, "0.0"}, {0.25f, "0.25"}, {1.0f, "1.0"}, {0.3f, "0.3"}}) {
        job.check_progress = value;
        std::string written = job_list_to_text({job});
        // The trailing comma in the search keeps "0.25" from matching the start of a longer run of
        // digits.
        EXPECT_NE(written.find(std::string("\"checkProgress\": ") + text + ","), std::string::npos) << text;
        // Reading the short form must give back the identical float, not just a close one.
        EXPECT_EQ(job_list_from_text(written).value().at(0).check_progress, value);
    }
}

// A job with only its required keys, and one key changed or added.
std::string file_with(const std::string& edit_key, const std::string& edit_value, bool drop = false) {
    // Values are raw JSON text, so strings carry their own quotes.
    std::vector<std::pair<std::string, std::string>> keys = {
        {"id", "\"a\""},        {"programId", "\"p\""},   {"name", "\"n\""},        {"fileName", "\"f.gguf\""},
        {"url", "\"https://x\""}, {"state", "\"paused\""}, {"bytesDone", "0"},       {"speedBps", "0"},
        {"etaWithheld", "false"}, {"resumable", "false"},  {"bytesVerifiedOnDisk", "false"}, {"strikes", "0"},
        {"checkProgress", "0"},   {"handoff", "false"},    {"newVersion", "false"},  {"partPath", "\"/m/f.gguf.part\""},
        {"finalPath", "\"/m/f.gguf\""}, {"createdAt", "\"t\""}, {"updatedAt", "\"t\""}};
    // When edit_key is not among the base keys, the pair is appended after them;
    // file_with("managed", "false") ends the body with ,"managed":false. Dropping a key that is
    // not listed changes nothing.
    bool replaced = false;
    std::string body;
    for (auto& [key, value] : keys) {
        if (key == edit_key) {
            replaced = true;
            if (drop) continue;
            value = edit_value;
        }
        // Compact JSON with no spaces; a comma goes before every pair except the first.
        body += (body.empty() ? "" : ",") + ("\"" + key + "\":" + value);
    }
    if (!replaced && !drop) body += ",\"" + edit_key + "\":" + edit_value;
    // No schemaVersion key, so each case also shows that the reader does not require it.
    return "{\"jobs\":[{" + body + "}]}";
}

TEST(JobsFile, ReaderCases) {
    auto read = [](const std::string& text) { return job_list_from_text(text); };
    // The unknown key is ignored, and absent optional keys take their defaults: managed true,
    // scan_flagged false, and no check.
    auto plain = read(file_with("unknownKey", "1"));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->at(0).managed);
    EXPECT_FALSE(plain->at(0).scan_flagged);
    EXPECT_FALSE(plain->at(0).check);

    // A schema version above 1 is not rejected, and an empty object surrounded by whitespace reads
    // as an empty list.
    EXPECT_TRUE(read(R"({"schemaVersion":7,"jobs":[]})"));
    EXPECT_TRUE(read("  {}  "));
    EXPECT_EQ(read(file_with("managed", "false"))->at(0).managed, false);
    // Exponent notation and a negative value are accepted; the field is not limited to 0..1 on
    // read.
    EXPECT_EQ(read(file_with("checkProgress", "-0.5e0"))->at(0).check_progress, -0.5f);
    // Beyond the 32-bit range: the largest value of its sign, written back
    // as a number that reads the same.
    for (auto [text, value] : {std::pair{"1e39", std::numeric_limits<float>::max()},
                               {"-3.5e38", -std::numeric_limits<float>::max()}}) {
        // 1e39 is above the largest float, so it is clamped to float max instead of becoming
        // infinity, which JSON could not write.
        auto jobs = read(file_with("checkProgress", text));
        ASSERT_TRUE(jobs) << text;
        EXPECT_EQ(jobs->at(0).check_progress, value) << text;
        EXPECT_EQ(read(job_list_to_text(*jobs)).value().at(0).check_progress, value) << text;
    }
    // A 64-bit byte count takes its full unsigned range.
    EXPECT_EQ(read(file_with("bytesTotal", "18446744073709551615"))->at(0).bytes_total, UINT64_MAX);

    // Each edit must fail the whole read: state names are case-sensitive, integers reject signs
    // and fractions, strikes rejects one past the 32-bit unsigned range, required numbers reject
    // null, booleans reject 0, strings reject numbers, and a check needs all of its fields and a
    // known verdict.
    const std::vector<std::pair<std::string, std::string>> broken = {
        {"state", "\"Paused\""},        {"state", "\"nope\""},          {"bytesDone", "-1"},
        {"bytesDone", "1.0"},           {"strikes", "4294967296"},      {"checkProgress", "null"},
        {"handoff", "0"},               {"expectedSha256", "5"},        {"check", "{\"verdict\":\"matched\"}"},
        {"check", "{\"verdict\":\"ok\",\"bytesHashed\":0,\"checkedAt\":\"t\"}"}, {"id", "null"},
    };
    for (const auto& [key, value] : broken) EXPECT_FALSE(read(file_with(key, value))) << key << " " << value;
    // Each of these keys is required; leaving any one out fails the read.
    for (std::string required : {"handoff", "newVersion", "id", "createdAt", "checkProgress"})
        EXPECT_FALSE(read(file_with(required, "", /*drop=*/true))) << required;

    // Duplicate keys, text after the value, a negative schema version, junk after an array, and a
    // top level that is neither object nor array are all rejected.
    EXPECT_FALSE(read(R"({"jobs":[],"jobs":[]})"));
    EXPECT_FALSE(read(R"({"jobs":[]} x)"));
    EXPECT_FALSE(read(R"({"schemaVersion":-1})"));
    EXPECT_FALSE(read("[]x"));
    EXPECT_FALSE(read("\"jobs\""));
}

TEST(JobsFile, RecordsMayBeArraysOfTheirValuesInKeyOrder) {
    // Thirty values in the written key order, from id to createdAt, with the check as a nested
    // array in its own key order. The two trailing optionals, licenseLabel and scanFlagged, are
    // left out.
    const std::string values =
        R"("a","p","n","f","u",null,"ready",5,null,0,null,false,true,true,0,null,null,null,1.0,)"
        R"(["matched","x",null,5,"t"],false,false,null,"/m/f.part","/m/f",null,null,true,"t")";
    // The top-level array holds the schema version, then the array of records.
    auto jobs = job_list_from_text("[1, [[" + values + R"(,"t2"]]])");
    ASSERT_TRUE(jobs) << jobs.error().message;
    const Job& job = jobs->at(0);
    EXPECT_EQ(job.state, JobState::ready);
    EXPECT_EQ(job.check->verdict, CheckVerdict::matched);
    EXPECT_EQ(job.final_path, "/m/f");
    EXPECT_EQ(job.updated_at, "t2");
    // Trailing optional keys omitted from the array take their defaults.
    EXPECT_FALSE(job.scan_flagged);

    EXPECT_FALSE(job_list_from_text("[1, [[" + values + "]]]"));  // cut short before a required key
    // The three extra values fill licenseLabel and scanFlagged, and the final 1 has no key to go
    // to.
    EXPECT_FALSE(job_list_from_text("[1, [[" + values + R"(,"t2",null,false,1]]])"));  // one value too many
}

TEST(JobsFile, UnforcedSavesWaitFiveSecondsForcedOnesDoNot) {
    TempDir dir;
    // The third member is left empty. The "sub" directory does not exist yet, so the first save
    // must create it.
    JobStore store{{sample_job()}, dir / "sub" / "downloads.json", std::nullopt};
    // Even an unforced save writes when nothing has been written yet.
    save_download_jobs(store, /*forced=*/false);
    std::string first = read_file(store.file);
    EXPECT_EQ(first, job_list_to_text(store.jobs));

    store.jobs[0].bytes_done = 2048;
    // Straight after a write, an unforced save leaves the old text in place; a forced one writes
    // at once.
    save_download_jobs(store, false);
    EXPECT_EQ(read_file(store.file), first);
    save_download_jobs(store, true);
    EXPECT_EQ(read_file(store.file), job_list_to_text(store.jobs));

    EXPECT_EQ(load_job_store(store.file).value().jobs.at(0).bytes_done, 2048u);
    // A missing file gives an empty store, not an error.
    EXPECT_TRUE(load_job_store(dir / "missing.json").value().jobs.empty());
    write_file(dir / "broken.json", "{\"jobs\":[{}]}");
    // A job without its required keys makes the load give an empty list.
    EXPECT_TRUE(load_job_store(dir / "broken.json").value().jobs.empty());
    // The write goes to a temporary file that is renamed into place, and nothing of it may be left
    // in the directory.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "sub"))
        EXPECT_EQ(entry.path().filename(), "downloads.json");  // no temporary file left
}

// Until a save succeeds a restart would lose what changed: the failure is
// said once, and the next save that can writes the whole list.
TEST(JobsFile, ASaveThatFailsIsSaidOnceAndTheNextSaveWritesTheWholeList) {
    TempDir dir;
    JobStore store{{sample_job()}, dir / "downloads.json", std::nullopt};
    std::filesystem::create_directory(store.file);  // nothing can be renamed over it
    ::testing::internal::CaptureStderr();
    // Both saves fail the same way, but only the first may print.
    save_download_jobs(store, true);
    save_download_jobs(store, true);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said.starts_with("Download jobs could not be saved to " + store.file.string() + ": ")) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

    std::filesystem::remove(store.file);
    // Once the obstacle is gone, a forced save writes the full current list.
    save_download_jobs(store, true);
    EXPECT_EQ(read_file(store.file), job_list_to_text(store.jobs));
}

TEST(JobsFile, ABrokenFileIsKeptAsBadBeforeItIsWrittenOver) {
    TempDir dir;
    JobStore store{{}, dir / "downloads.json", std::nullopt};
    const std::string broken = R"({"jobs":[{"id":"a","state":"Paused"}]})";
    write_file(store.file, broken);
    // The broken text is copied to the .bad file before anything writes over the original.
    EXPECT_TRUE(load_job_store(store.file).value().jobs.empty());
    EXPECT_EQ(read_file(dir / "downloads.json.bad"), broken);

    store.jobs = {sample_job()};
    save_download_jobs(store, true);
    EXPECT_EQ(load_job_store(store.file).value().jobs.size(), 1u);
    EXPECT_EQ(read_file(dir / "downloads.json.bad"), broken);  // a readable file leaves the copy alone

    TempDir clean;
    write_file(clean / "downloads.json", job_list_to_text({sample_job()}));
    EXPECT_EQ(load_job_store(clean / "downloads.json").value().jobs.size(), 1u);
    // A file that reads cleanly produces no .bad copy.
    EXPECT_FALSE(std::filesystem::exists(clean / "downloads.json.bad"));
}

TEST(JobsFile, AFileThatCannotBeReadIsMovedAsideAsItIsBeforeTheFirstSave) {
    const std::string saved = job_list_to_text({sample_job()});
    struct Case {
        std::string name;
        // Puts something at the path that cannot be read as a private file.
        std::function<void(const std::filesystem::path& file, const std::filesystem::path& dir)> plant;
        std::function<void(const std::filesystem::path& bad, const std::filesystem::path& dir)> expect_kept;
    };
    // For cases where the planted file itself is moved, the .bad file is a regular file with the
    // original text.
    auto same_text = [&](const std::filesystem::path& bad, const std::filesystem::path&) {
        EXPECT_FALSE(std::filesystem::is_symlink(bad));
        EXPECT_EQ(read_file(bad), saved);
    };
    const std::vector<Case> cases = {
        {"open to every user", [&](const auto& file, const auto&) { write_file(file, saved, 0666); }, same_text},
        {"a symbolic link",
         [&](const auto& file, const auto& dir) {
             write_file(dir / "target.json", saved);
             std::filesystem::create_symlink(dir / "target.json", file);
         },
         [&](const auto& bad, const auto& dir) {
             // The link itself moved; what it leads to is untouched.
             EXPECT_TRUE(std::filesystem::is_symlink(bad));
             EXPECT_EQ(std::filesystem::read_symlink(bad), dir / "target.json");
             EXPECT_EQ(read_file(dir / "target.json"), saved);
         }},
        {"over the size cap",
         [&](const auto& file, const auto&) { write_file(file, saved + std::string(kMaxJobsFileBytes, ' ')); },
         [&](const auto& bad, const auto&) {
             // The exact size shows the oversized file was moved as it was, not truncated.
             EXPECT_EQ(std::filesystem::file_size(bad), saved.size() + kMaxJobsFileBytes);
         }},
        {"a named pipe", [&](const auto& file, const auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         [&](const auto& bad, const auto&) {
             EXPECT_EQ(std::filesystem::status(bad).type(), std::filesystem::file_type::fifo);
         }},
        {"a folder", [&](const auto& file, const auto&) { std::filesystem::create_directories(file / "jobs"); },
         [&](const auto& bad, const auto&) { EXPECT_TRUE(std::filesystem::is_directory(bad / "jobs")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::filesystem::path file = dir / "downloads.json";
        c.plant(file, dir.path());
        // The load still succeeds with no jobs, and keep_file is false, so the save may replace
        // the path.
        JobStore store = load_job_store(file).value();
        EXPECT_TRUE(store.jobs.empty());
        EXPECT_FALSE(store.keep_file);
        store.jobs = {sample_job()};
        store.jobs[0].id = "dl-new-1";
        // After this save the path holds a new private file with the new job, and whatever was
        // planted sits at the .bad name unchanged.
        save_download_jobs(store, true);
        EXPECT_EQ(load_job_store(file).value().jobs.at(0).id, "dl-new-1");
        c.expect_kept(dir / "downloads.json.bad", dir.path());
    }
}

TEST(JobsFile, AFileThatCanBeNeitherReadNorKeptIsNeverWrittenOver) {
    struct Case {
        std::string name;
        std::string text;
        unsigned mode;
    };
    // A mode-0666 file cannot be read as private, and the second text lacks required keys. In both
    // cases the .bad name is already taken, so the file cannot be moved aside.
    const std::vector<Case> cases = {
        {"unreadable", job_list_to_text({sample_job()}), 0666},
        {"broken", R"({"jobs":[{"id":"a"}]})", 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::filesystem::path file = dir / "downloads.json";
        write_file(file, c.text, c.mode);
        write_file(dir / "downloads.json.bad", "an earlier copy");
        JobStore store = load_job_store(file).value();
        // keep_file set by the load makes every later save of this store write nothing to the
        // path.
        EXPECT_TRUE(store.keep_file);
        store.jobs = {sample_job()};
        save_download_jobs(store, true);
        EXPECT_EQ(read_file(file), c.text);
        // An existing .bad copy is never replaced.
        EXPECT_EQ(read_file(dir / "downloads.json.bad"), "an earlier copy");
    }
}

// A file that this process could not open for want of descriptors says
// nothing about its jobs: when the shortage lasts through the tries, the
// load fails and the file stays where it is, as it is.
TEST(JobsFile, AFileUnreadForALastingWantOfDescriptorsFailsTheLoadAndStaysAsItIs) {
    TempDir dir;
    const std::filesystem::path file = dir / "downloads.json";
    const std::string saved = job_list_to_text({sample_job()});
    write_file(file, saved);
    // A fresh process, so that the descriptor limit stays there.
    int outcome = in_fresh_process({}, [&] {
        // The current limits are kept so they can be restored once the load has run.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        rlimit none = limit;
        // A soft limit of zero makes every open fail with EMFILE.
        none.rlim_cur = 0;
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return 1;
        Result<JobStore> store = load_job_store(file);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        // Each exit code marks one failure point: 1 the limit could not be lowered, 2 it could not
        // be restored, 3 the load succeeded or failed for a reason other than EMFILE.
        if (store || store.error().sys_errno != EMFILE) return 3;
        return 0;
    });
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(read_file(file), saved);
    // A load that fails for want of descriptors moves nothing aside.
    EXPECT_FALSE(std::filesystem::exists(dir / "downloads.json.bad"));
}

}  // namespace
}  // namespace norl
