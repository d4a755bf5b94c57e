/*
 * Tests the naming helpers for download jobs. They pick a final file name from the artifact's name
 * or the model's, make that name unique among other jobs, files and partial files, and create job
 * ids.
 */
#include "download/job_names.h"

#include <gtest/gtest.h>

#include <set>

#include "temp_dir.h"

namespace norl {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(JobNames, FinalNameFallsBackToTheArtifactThenToModel) {
    // Only the last path piece of the artifact name is kept.
    EXPECT_EQ(final_name_for("x/Qwen.gguf", "qwen"), "Qwen.gguf");
    // "con.gguf" is refused as a name, so the model name plus ".gguf" is used; "aux" is refused
    // too, leaving "model.gguf".
    EXPECT_EQ(final_name_for("con.gguf", "qwen-small"), "qwen-small.gguf");
    EXPECT_EQ(final_name_for("con.gguf", "aux"), "model.gguf");
}

TEST(JobNames, TakenNamesGetANumberBeforeTheExtension) {
    TempDir dir;
    auto job = [&](const std::string& program, const std::string& name) {
        Job made;
        made.program_id = program;
        made.final_path = (dir / name).string();
        return made;
    };
    std::vector<Job> jobs = {job("a", "Qwen.Q4.gguf")};
    // Numbering starts at 2 and goes before the last extension only, keeping ".Q4" in the stem.
    EXPECT_EQ(free_final_path(true, jobs, "b", dir.path(), "Qwen.Q4.gguf"), dir / "Qwen.Q4-2.gguf");
    jobs.push_back(job("b", "Qwen.Q4-2.gguf"));
    EXPECT_EQ(free_final_path(true, jobs, "c", dir.path(), "Qwen.Q4.gguf"), dir / "Qwen.Q4-3.gguf");
    // Not fresh: the artifact's own job does not take the name, another's does.
    EXPECT_EQ(free_final_path(false, jobs, "a", dir.path(), "Qwen.Q4.gguf"), dir / "Qwen.Q4.gguf");
    EXPECT_EQ(free_final_path(false, jobs, "z", dir.path(), "Qwen.Q4.gguf"), dir / "Qwen.Q4-3.gguf");
    // A fresh job avoids files on disk and partial files too.
    write_file(dir / "plain.gguf", "x");
    write_file(dir / "plain-2.gguf.part", "x");
    // "plain.gguf" is taken by a file and "plain-2" by its partial file, so the first free number
    // is 3.
    EXPECT_EQ(free_final_path(true, {}, "a", dir.path(), "plain.gguf"), dir / "plain-3.gguf");
    write_file(dir / "noext", "x");
    // A name without an extension gets the number at its end.
    EXPECT_EQ(free_final_path(true, {}, "a", dir.path(), "noext"), dir / "noext-2");
}

TEST(JobNames, IdsMadeTogetherDiffer) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) ids.insert(new_download_job_id("qwen"));
    // All 100 ids made in a row differ, and each starts with "dl-" and the model name.
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(ids.begin()->rfind("dl-qwen-", 0), 0u);
}

}  // namespace
}  // namespace norl
