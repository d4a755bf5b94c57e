/*
 * Tests the path rules for download targets. They cover which file names are accepted, and whether
 * a job's final and partial files sit directly in the models folder. They also cover how a
 * models-folder setting is trimmed, when the folder itself is refused, and which catalog URLs get
 * an origin fallback. Most tests are tables, with SCOPED_TRACE naming the input of a failing case.
 */
#include <gtest/gtest.h>

#include "download/download_url.h"
#include "download/job_paths.h"
#include "shown.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::shown;

TEST(SafeFileName, KeepsPlainNamesAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    // The name is the last piece after "/" or "\" with surrounding blanks trimmed, and it may be
    // up to 240 characters. Reserved device names are refused in any case with digits 1 to 9; COM0
    // passes. Leading or trailing dots, an empty last piece, "?", control characters including the
    // C1 range, and invalid UTF-8 are all refused.
    const std::vector<Case> cases = {
        {"models/sub/Qwen.Q4.gguf", "Qwen.Q4.gguf"},
        {"dir\\win.gguf", "win.gguf"},
        {"  spaced.gguf \t", "spaced.gguf"},
        {"COM0.gguf", "COM0.gguf"},
        {std::string(240, 'a'), std::string(240, 'a')},
        {std::string(241, 'a'), std::nullopt},
        {"con.gguf", std::nullopt},
        {"com1.gguf", std::nullopt},
        {"LPT9.bin", std::nullopt},
        {"nul", std::nullopt},
        {".hidden.gguf", std::nullopt},
        {"trailing.", std::nullopt},
        {"a/", std::nullopt},
        {"what?.gguf", std::nullopt},
        {"tab\there.gguf", std::nullopt},
        {"c1\xc2\x85.gguf", std::nullopt},  // U+0085
        {"bad\xff.gguf", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(safe_file_name(c.text), c.name);
    }
}

TEST(FinalPathIsInsideModels, OnlyPlainFilesDirectlyInTheFolder) {
    testing::TempDir dir;
    fs::path models = dir / "models";
    fs::create_directories(models);
    // The suffix is a parameter so a partial path other than final path plus ".part" can be tried.
    auto job_at = [&](fs::path final_path, std::string part_suffix = ".part") {
        Job job;
        job.final_path = final_path.string();
        job.part_path = job.final_path + part_suffix;
        return job;
    };
    EXPECT_TRUE(final_path_is_inside_models(models, job_at(models / "m.gguf")));
    EXPECT_FALSE(final_path_is_inside_models(models, job_at(models / "sub" / "m.gguf")));
    EXPECT_FALSE(final_path_is_inside_models(models, job_at(dir / "m.gguf")));
    // The name must also pass safe_file_name.
    EXPECT_FALSE(final_path_is_inside_models(models, job_at(models / "con.gguf")));
    EXPECT_FALSE(final_path_is_inside_models(models, job_at(models / "m.gguf", ".partial")));
    // The link's target does not exist; a link at the partial path is refused all the same.
    fs::create_symlink(dir / "elsewhere", models / "linked.gguf.part");
    EXPECT_FALSE(final_path_is_inside_models(models, job_at(models / "linked.gguf")));
    Job unmanaged = job_at(dir / "m.gguf");
    // An unmanaged job skips the check, so even a path outside the folder passes.
    unmanaged.managed = false;
    EXPECT_TRUE(final_path_is_inside_models(models, unmanaged));
}

TEST(FinalPathIsInsideModels, TheFolderIsComparedWithoutTrailingSeparatorsOrDotPieces) {
    testing::TempDir dir;
    const fs::path models = dir / "models";
    fs::create_directories(models);
    struct Case {
        fs::path folder;  // as the preference may give it
        fs::path final_path;
        bool inside;
    };
    const std::string m = models.string();
    // Trailing and doubled separators and "." pieces are ignored on both sides, but ".." is kept,
    // so "models/sub/.." does not equal "models". A bare "m.gguf" has no folder piece, so it is
    // not inside ".".
    const std::vector<Case> cases = {
        {m + "/", models / "m.gguf", true},
        {m + "//", models / "m.gguf", true},
        {m + "/.", models / "m.gguf", true},
        {dir.path().string() + "//./models", models / "m.gguf", true},
        {models, m + "//m.gguf", true},
        {m + "/", fs::path(m + "/") / "m.gguf", true},
        {m + "/", dir / "m.gguf", false},
        {m + "/", models / "sub" / "m.gguf", false},
        {m + "/sub/..", models / "m.gguf", false},  // ".." may pass through a link: not the same folder
        {".", "./m.gguf", true},
        {"./", "./m.gguf", true},
        {".", "m.gguf", false},  // "." is a folder, not none
        {".", "sub/m.gguf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string() + " " + c.final_path.string());
        Job job;
        job.final_path = c.final_path.string();
        job.part_path = job.final_path + ".part";
        EXPECT_EQ(final_path_is_inside_models(c.folder, job), c.inside);
    }
}

TEST(ModelsFolderAsWritten, DropsOnlyWhatWouldFollowALinkAtTheFolder) {
    // Only trailing separators and trailing "." pieces are dropped, and "." and "/" are left as
    // they are. Inner "./" pieces, ".." and names ending in a dot are kept as written.
    const std::pair<fs::path, fs::path> cases[] = {
        {"mine", "mine"},      {"mine/", "mine"},   {"mine//", "mine"}, {"mine/.", "mine"},
        {"mine/./", "mine"},   {".", "."},          {"./", "."},        {"/", "/"},
        {"/.", "/"},           {"a/./b", "a/./b"},  {"a/..", "a/.."},   {"a.", "a."},
    };
    for (const auto& [setting, folder] : cases) EXPECT_EQ(models_folder_as_written(setting).string(), folder.string());
}

TEST(EnsureModelsFolder, NamesTheModelsFolderItRefuses) {
    testing::TempDir dir;
    const fs::path models = dir / "models";
    // A missing folder is created rather than refused.
    EXPECT_TRUE(ensure_models_folder(models).has_value());  // made when missing
    EXPECT_TRUE(fs::is_directory(models));

    fs::create_directories(dir / "elsewhere");
    const fs::path linked = dir / "linked";
    fs::create_directory_symlink(dir / "elsewhere", linked);
    EXPECT_EQ(shown(ensure_models_folder(linked)),
              "unsafe downloads directory: the models folder " + linked.string() + " must not be a symbolic link");

    const fs::path open = dir / "open";
    fs::create_directories(open);
    // Giving all permissions makes the folder writable by other users, which is refused with the
    // message below.
    fs::permissions(open, fs::perms::all);
    EXPECT_EQ(shown(ensure_models_folder(open)),
              "unsafe downloads directory: the models folder " + open.string() +
                  ": data must be owned by you and not writable by other users");
}

TEST(CatalogDownloadUrl, FallbackOnlyForFilesOnTheCatalogOrigin) {
    const std::string base = "https://catalog.example";
    struct Case {
        std::string url;
        bool catalog_path;
        std::optional<std::string> fallback;
    };
    // A URL takes the catalog path form when the segment after "/api/downloads/" and the file
    // piece are both non-empty, whatever the host. The fallback needs the base's scheme, host and
    // port, with no user info. It adds "via=origin" to the query and drops the fragment. It is
    // refused when the query already names via, even in percent-encoded form, or when the path
    // ends in "verified" or "verify-status".
    const std::vector<Case> cases = {
        {"https://catalog.example/api/downloads/art/m.gguf", true,
         "https://catalog.example/api/downloads/art/m.gguf?via=origin"},
        {"https://catalog.example/api/downloads/art/sub/m.gguf?x=1#frag", true,
         "https://catalog.example/api/downloads/art/sub/m.gguf?x=1&via=origin"},
        {"https://catalog.example/api/downloads/art/m.gguf?v%69a=cdn", true, std::nullopt},
        {"https://catalog.example/api/downloads/art/m.gguf/verified", true, std::nullopt},
        {"https://catalog.example/api/downloads/art/m.gguf/verify-status", true, std::nullopt},
        {"https://user:pw@catalog.example/api/downloads/art/m.gguf", true, std::nullopt},
        {"https://other.example/api/downloads/art/m.gguf", true, std::nullopt},
        {"https://catalog.example:8443/api/downloads/art/m.gguf", true, std::nullopt},
        {"http://catalog.example/api/downloads/art/m.gguf", true, std::nullopt},
        {"https://catalog.example/api/downloads/art/", false, std::nullopt},
        {"https://catalog.example/api/downloads//m.gguf", false, std::nullopt},
        {"https://catalog.example/api/downloads/art", false, std::nullopt},
        {"https://catalog.example/files/m.gguf", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_catalog_download_url(c.url), c.catalog_path);
        EXPECT_EQ(catalog_fallback_url(c.url, base), c.fallback);
    }
}

}  // namespace
}  // namespace norl
