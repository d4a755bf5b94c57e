/*
 * Checks library_completion_hook, which records a finished download job in the library file of a
 * models directory and returns the id of its row, or nullopt when it records nothing. A managed
 * job that reached ready adds a row at the front, or replaces in place the row with the same path.
 * An unmanaged job only updates the check fields of the row named by its library_model_id. A
 * library that cannot be read is never written over, and a recheck that cannot be recorded is
 * reported once. The Fixture gives each test its own directory and context, and its library()
 * reads the file back.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/digest.h"
#include "download/library_hook.h"
#include "store/library.h"
#include "temp_dir.h"

namespace norl {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Real digests of two different inputs; rows start with the other one, so a changed sha256 proves
// the hook wrote it.
const std::string kDigest = sha256_hex("model");
const std::string kOtherDigest = sha256_hex("other model");

struct Fixture {
    TempDir dir;
    ModelsDirContext context = new_models_dir_context(dir.path());

    // Builds a job that has finished its check: a failed verdict has no actual digest, and every
    // other verdict has kDigest as both actual and expected digest.
    Job finished(const std::string& name, JobState state, CheckVerdict verdict) {
        Job job;
        job.id = "dl-" + name + "-1";
        job.program_id = name;
        job.name = name;
        job.final_path = (dir / "models" / (name + ".gguf")).string();
        job.part_path = job.final_path + ".part";
        job.state = state;
        job.license_label = "MIT";
        job.expected_sha256 = "SHA256:" + kDigest;  // not what the row takes: the check's digests are
        job.check = CheckResult{verdict, verdict == CheckVerdict::failed ? std::nullopt : std::optional(kDigest),
                                kDigest, 5, "2026-01-01T00:00:00Z"};
        return job;
    }

    // A failed read fails the test but returns an empty library, so the remaining checks can still
    // run.
    Library library() {
        auto read = read_library(dir.path());
        EXPECT_TRUE(read);
        return read.value_or(Library{});
    }
};

// The fixed, old added_at lets tests see when the hook refreshes it.
ModelRow row(const std::string& id, const std::string& path, const std::string& purpose = "") {
    ModelRow model;
    model.id = id;
    model.name = "Row " + id;
    model.path = path;
    model.added_at = "2020-01-01T00:00:00Z";
    model.purpose = purpose;
    model.sha256 = kOtherDigest;
    return model;
}

TEST(LibraryCompletionHook, FirstDownloadMakesTheLibraryWithOneCheckedRow) {
    Fixture fixture;
    Job job = fixture.finished("qwen", JobState::ready, CheckVerdict::matched);
    auto id = library_completion_hook(fixture.context, job);
    ASSERT_TRUE(id);

    Library library = fixture.library();
    // A library created by the hook has schema version 0.
    EXPECT_EQ(library.schema_version, 0u);
    ASSERT_EQ(library.models.size(), 1u);
    const ModelRow& entered = library.models[0];
    EXPECT_EQ(entered.id, *id);
    EXPECT_EQ(std::count(id->begin(), id->end(), '-'), 2) << *id;  // time, counter and process id
    EXPECT_EQ(entered.name, "qwen");
    EXPECT_EQ(entered.path, job.final_path);
    EXPECT_TRUE(entered.checked);
    EXPECT_TRUE(entered.app_managed);
    EXPECT_EQ(entered.purpose, "");
    EXPECT_EQ(entered.license_label, "MIT");
    EXPECT_EQ(entered.sha256, kDigest);
    // Both digests come from the check, without the "SHA256:" prefix carried by the job.
    EXPECT_EQ(entered.expected_sha256, kDigest);
    // import_check is set only by unmanaged rechecks.
    EXPECT_EQ(entered.import_check, std::nullopt);
    EXPECT_NE(entered.added_at, "2020-01-01T00:00:00Z");
}

TEST(LibraryCompletionHook, SameFileReplacesItsRowInPlaceAndANewOneGoesFirst) {
    Fixture fixture;
    Job job = fixture.finished("qwen", JobState::ready, CheckVerdict::matched);
    Library before;
    before.models = {row("a", "/elsewhere/a.gguf"), row("kept-id", job.final_path, "coding"),
                     row("b", "/elsewhere/b.gguf")};
    ASSERT_TRUE(write_library(fixture.dir.path(), before));

    EXPECT_EQ(library_completion_hook(fixture.context, job), "kept-id");
    Library after = fixture.library();
    ASSERT_EQ(after.models.size(), 3u);
    EXPECT_EQ(after.models[0].id, "a");
    EXPECT_EQ(after.models[2].id, "b");
    const ModelRow& replaced = after.models[1];
    EXPECT_EQ(replaced.id, "kept-id");
    // A replaced row keeps its id and purpose but takes the job's name, digest and a new added_at.
    EXPECT_EQ(replaced.purpose, "coding");
    EXPECT_EQ(replaced.name, "qwen");
    EXPECT_EQ(replaced.sha256, kDigest);
    EXPECT_GT(replaced.added_at, "2020-01-01T00:00:00Z");

    // Another file goes in front of every row; a job that already names its
    // library model keeps that id and the purpose of its row.
    Job second = fixture.finished("llama", JobState::ready, CheckVerdict::matched);
    // Row "b" has a different path, yet the new row takes its id. The count rising from 3 to 4
    // shows no existing row was removed.
    second.library_model_id = "b";
    EXPECT_EQ(library_completion_hook(fixture.context, second), "b");
    after = fixture.library();
    ASSERT_EQ(after.models.size(), 4u);
    EXPECT_EQ(after.models[0].path, second.final_path);
    EXPECT_EQ(after.models[0].id, "b");
    EXPECT_EQ(after.models[1].id, "a");
}

TEST(LibraryCompletionHook, ManagedJobThatIsNotReadyLeavesTheLibraryAlone) {
    Fixture fixture;
    Library before;
    before.models = {row("a", "/elsewhere/a.gguf")};
    ASSERT_TRUE(write_library(fixture.dir.path(), before));
    const std::string text = read_file(fixture.dir / "library.json");

    for (JobState state : {JobState::mismatch, JobState::check_failed}) {
        Job job = fixture.finished("qwen", state, CheckVerdict::mismatched);
        EXPECT_EQ(library_completion_hook(fixture.context, job), std::nullopt);
        job.library_model_id = "earlier";
        // A job that is not ready still returns an id it already had, while writing nothing.
        EXPECT_EQ(library_completion_hook(fixture.context, job), "earlier");
    }
    EXPECT_EQ(read_file(fixture.dir / "library.json"), text);
}

TEST(LibraryCompletionHook, InvalidLibraryIsNeverWrittenOver) {
    Fixture fixture;
    // A null models list, trailing text and a duplicate key each make the file unreadable.
    const std::vector<std::string> damaged = {"{\"models\": null}", "{\"models\": []} trailing",
                                              "{\"models\": [], \"models\": []}"};
    for (const std::string& text : damaged) {
        write_file(fixture.dir / "library.json", text);
        Job job = fixture.finished("qwen", JobState::ready, CheckVerdict::matched);
        EXPECT_EQ(library_completion_hook(fixture.context, job), std::nullopt) << text;
        EXPECT_EQ(read_file(fixture.dir / "library.json"), text);
    }
}

// The library would go on showing the old check: that is said once, and a
// library that cannot be read is never written over.
TEST(LibraryCompletionHook, ARecheckTheLibraryCannotTakeIsSaidOnce) {
    Fixture fixture;
    const std::string damaged = "{\"models\": null}";
    write_file(fixture.dir / "library.json", damaged);
    Job matched = fixture.finished("qwen", JobState::ready, CheckVerdict::matched);
    matched.managed = false;
    matched.library_model_id = "imported";
    ::testing::internal::CaptureStderr();
    // The job's own id comes back even though the recheck could not be recorded.
    EXPECT_EQ(library_completion_hook(fixture.context, matched), "imported");
    EXPECT_EQ(library_completion_hook(fixture.context, matched), "imported");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said.starts_with("The library could not record the check of model imported: " +
                                 (fixture.dir / "library.json").string() + ": "))
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(read_file(fixture.dir / "library.json"), damaged);
}

TEST(LibraryCompletionHook, UnmanagedJobRecordsItsRecheckOnItsNamedRow) {
    Fixture fixture;
    Library before;
    before.models = {row("other", "/elsewhere/o.gguf"), row("imported", "/elsewhere/i.gguf", "notes")};
    ASSERT_TRUE(write_library(fixture.dir.path(), before));

    // The name has leading spaces and a trailing ideographic space (U+3000); both are trimmed in
    // the row.
    Job matched = fixture.finished("  Qwen 7B\u3000", JobState::ready, CheckVerdict::matched);
    matched.managed = false;
    matched.library_model_id = "imported";
    EXPECT_EQ(library_completion_hook(fixture.context, matched), "imported");
    ModelRow row_after = fixture.library().models[1];
    EXPECT_TRUE(row_after.checked);
    EXPECT_EQ(row_after.import_check, "matched");
    EXPECT_EQ(row_after.sha256, kDigest);
    EXPECT_EQ(row_after.name, "Qwen 7B");
    // An unmanaged recheck changes only the check fields and the name, never the row's path or
    // purpose.
    EXPECT_EQ(row_after.path, "/elsewhere/i.gguf");
    EXPECT_EQ(row_after.purpose, "notes");

    Job mismatched = fixture.finished("renamed", JobState::mismatch, CheckVerdict::mismatched);
    mismatched.managed = false;
    mismatched.library_model_id = "imported";
    EXPECT_EQ(library_completion_hook(fixture.context, mismatched), "imported");
    row_after = fixture.library().models[1];
    EXPECT_FALSE(row_after.checked);
    EXPECT_EQ(row_after.import_check, "mismatched");
    // A mismatched recheck clears checked but leaves the name from the earlier recheck.
    EXPECT_EQ(row_after.name, "Qwen 7B");

    // No row of that id, or a state other than ready and mismatch: nothing changes.
    const std::string text = read_file(fixture.dir / "library.json");
    Job unknown = matched;
    unknown.library_model_id = "gone";
    // A named row that does not exist still returns the id, with nothing written.
    EXPECT_EQ(library_completion_hook(fixture.context, unknown), "gone");
    Job failed = fixture.finished("x", JobState::check_failed, CheckVerdict::failed);
    failed.managed = false;
    failed.library_model_id = "imported";
    EXPECT_EQ(library_completion_hook(fixture.context, failed), "imported");
    EXPECT_EQ(read_file(fixture.dir / "library.json"), text);
}

}  // namespace
}  // namespace norl
