/*
 * Tests checking a downloaded file against an expected SHA-256 digest in two ways.
 * verify_download_task returns a CheckResult with a verdict and the digests it compared.
 * verify_file_task returns the job only while its file still matches the job's recorded digest and
 * size. The Fixture writes a file with known content and a ready job pointing at it. It then loads
 * a manager from a list holding that job. The cases vary the digest's spelling, the recorded size,
 * the path and the file's bytes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/digest.h"
#include "download/file_verification.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const std::string kContent = "GGUF and some weights";
// The digest is computed from the content, so the tests hold no literal hex.
const std::string kDigest = sha256_hex(kContent);

struct Fixture {
    TempDir dir;
    fs::path file = dir / "model.gguf";
    Job ready;
    DownloadManager manager;

    Fixture() {
        write_file(file, kContent);
        ready.id = "dl-qwen-1";
        ready.state = JobState::ready;
        ready.final_path = file.string();
        ready.part_path = ready.final_path + ".part";
        ready.expected_sha256 = kDigest;
        ready.bytes_total = kContent.size();
        ready.library_model_id = "lib-1";
        write_file(dir / "downloads.json", job_list_to_text({ready}));
        // The models folder is the temp folder itself, so the ready job's file lies directly in
        // it.
        manager = load_download_manager(new_egress_handle(dir / "egress.jsonl"), dir / "downloads.json", dir.path(),
                                        [](const Job&) {}).value();
    }

    CheckResult check(const fs::path& path, std::optional<std::string> expected) {
        // Every check runs against the fixture's manager and the ready job's id.
        return verify_download_task(path, expected, manager, ready.id);
    }
};

TEST(VerifyDownloadTask, VerdictsAndTheDigestsTheyCarry) {
    Fixture fixture;
    std::string upper = kDigest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // Surrounding spaces, a "SHA256:" prefix and capitals are all accepted here, and the result
    // reports the expected digest normalised to kDigest's lowercase bare form.
    CheckResult matched = fixture.check(fixture.file, "  SHA256:" + upper + " ");
    EXPECT_EQ(matched.verdict, CheckVerdict::matched);
    EXPECT_EQ(matched.actual_sha256, kDigest);
    EXPECT_EQ(matched.expected_sha256, kDigest);
    EXPECT_EQ(matched.bytes_hashed, kContent.size());
    // The check time is kept as a fixed-length 20-character text.
    EXPECT_EQ(matched.checked_at.size(), 20u);

    const std::string other = sha256_hex("other");
    CheckResult mismatched = fixture.check(fixture.file, other);
    EXPECT_EQ(mismatched.verdict, CheckVerdict::mismatched);
    EXPECT_EQ(mismatched.actual_sha256, kDigest);
    EXPECT_EQ(mismatched.expected_sha256, other);
    EXPECT_EQ(mismatched.bytes_hashed, kContent.size());

    // No usable expected digest: failed without one, the file not opened
    // (a missing file gives the same answer as a present one).
    for (const fs::path& path : {fixture.file, fixture.dir / "absent.gguf"}) {
        // Dropping the first character leaves 63 hex digits, which does not count as a usable
        // digest.
        for (std::optional<std::string> expected : {std::optional<std::string>(), std::optional(kDigest.substr(1))}) {
            CheckResult failed = fixture.check(path, expected);
            EXPECT_EQ(failed.verdict, CheckVerdict::failed);
            EXPECT_EQ(failed.expected_sha256, std::nullopt);
            EXPECT_EQ(failed.actual_sha256, std::nullopt);
            EXPECT_EQ(failed.bytes_hashed, 0u);
        }
    }
    // A file that cannot be opened keeps the expected digest.
    CheckResult unopened = fixture.check(fixture.dir / "absent.gguf", kDigest);
    EXPECT_EQ(unopened.verdict, CheckVerdict::failed);
    EXPECT_EQ(unopened.expected_sha256, kDigest);
    EXPECT_EQ(unopened.actual_sha256, std::nullopt);

    // An empty file has the digest of empty input.
    write_file(fixture.dir / "empty.gguf", "");
    // An empty file still opens and hashes, so it matches the digest of empty input with zero
    // bytes hashed.
    CheckResult empty = fixture.check(fixture.dir / "empty.gguf", sha256_hex(""));
    EXPECT_EQ(empty.verdict, CheckVerdict::matched);
    EXPECT_EQ(empty.bytes_hashed, 0u);
    // The process does not know its data directory: no cache is written.
    EXPECT_FALSE(fs::exists(fixture.dir / "verified-files"));
}

TEST(VerifyFileTask, GivesTheJobOnlyWhileItsFileStillChecksOut) {
    Fixture fixture;
    // verify_file_task's outer result must succeed in every case below; the helper flattens it to
    // the optional job.
    auto check = [&](const Job& job) {
        auto outcome = verify_file_task(fixture.manager, job, std::chrono::seconds(10));
        EXPECT_TRUE(outcome);
        return outcome.value_or(std::nullopt);
    };
    auto still_good = check(fixture.ready);
    ASSERT_TRUE(still_good);
    EXPECT_EQ(still_good->id, fixture.ready.id);

    struct Case {
        const char* why;
        std::function<void(Job&)> change;
    };
    // Unlike verify_download_task, a prefix or spaces make the job's digest fail here, and the
    // size must be known and equal to the file's.
    const std::vector<Case> cases = {
        {"prefixed digest", [](Job& job) { job.expected_sha256 = "sha256:" + kDigest; }},
        {"digest with spaces", [](Job& job) { job.expected_sha256 = " " + kDigest; }},
        {"no digest", [](Job& job) { job.expected_sha256.reset(); }},
        {"other digest", [](Job& job) { job.expected_sha256 = sha256_hex("other"); }},
        {"size differs", [](Job& job) { job.bytes_total = kContent.size() + 1; }},
        {"size unknown", [](Job& job) { job.bytes_total.reset(); }},
        {"file gone", [&](Job& job) { job.final_path = (fixture.dir / "absent.gguf").string(); }},
    };
    for (const Case& c : cases) {
        Job job = fixture.ready;
        c.change(job);
        EXPECT_EQ(check(job), std::nullopt) << c.why;
    }
    std::string upper = kDigest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Job capitals = fixture.ready;
    capitals.expected_sha256 = upper;
    // Capitals alone are still accepted, so the comparison ignores case but not other spelling.
    EXPECT_TRUE(check(capitals));
    // A job the library has not taken yet is checked all the same.
    Job unlisted = fixture.ready;
    unlisted.library_model_id.reset();
    EXPECT_TRUE(check(unlisted));

    // One flipped byte and the file no longer checks out.
    std::string flipped = kContent;
    // Changing one bit keeps the size equal to bytes_total, so only the digest comparison can
    // catch it.
    flipped[3] ^= 1;
    write_file(fixture.file, flipped);
    EXPECT_EQ(check(fixture.ready), std::nullopt);
}

}  // namespace
}  // namespace norl
