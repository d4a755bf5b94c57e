/*
 * Tests which library rows eligible_local_models offers for loading, and the name helpers it uses.
 * The fixture writes one minimal GGUF file whose name holds spaces and brackets. Each case builds
 * a row pointing at that file with checked_download_row and changes one field. It then writes a
 * library holding only that row and reads back the ids that pass. Other tests check the API id
 * made from a file name, and the path and digest of the built-in file-search model.
 */
#include "engine/eligible_models.h"

#include <gtest/gtest.h>

#include "core/digest.h"
#include "gguf_bytes.h"
#include "library_rows.h"
#include "store/library.h"
#include "temp_dir.h"
#include "tiny_gguf.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 64 hex characters, the length of a SHA-256 hex digest.
const std::string kDigest(64, 'a');

class EligibleModels : public ::testing::Test {
protected:
    // The default layout gives a header the eligibility check accepts.
    EligibleModels() { write_file(model_, fixtures::build_gguf({})); }

    ModelRow row(const std::string& id) { return fixtures::checked_download_row(id, model_); }

    // Writes library.json with exactly these rows and returns the passing ids in library order.
    std::vector<std::string> eligible_ids(const std::vector<ModelRow>& rows) {
        Library library;
        library.models = rows;
        EXPECT_TRUE(write_library(temp_.path(), library).has_value());
        std::vector<std::string> ids;
        for (const LocalModelEntry& entry : eligible_local_models(temp_.path())) ids.push_back(entry.id);
        return ids;
    }

    TempDir temp_;
    fs::path model_ = temp_ / "Qwen2.5 7B (Q4_K_M).gguf";
};

TEST_F(EligibleModels, BuildsEntriesInLibraryOrder) {
    ModelRow imported = row("b");
    imported.app_managed = false;
    imported.checked = false;
    // An upper-case digest still passes, and a row that is not app-managed and not checked is
    // listed as a local import.
    imported.sha256 = std::string(64, 'F');
    Library library;
    library.models = {row("a"), imported};
    ASSERT_TRUE(write_library(temp_.path(), library).has_value());
    auto entries = eligible_local_models(temp_.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, "a");
    EXPECT_EQ(entries[0].name, "Model a");
    // The stem is lower-cased, and each space and bracket becomes '-'.
    EXPECT_EQ(entries[0].api_id, "qwen2.5-7b--q4_k_m-");
    EXPECT_EQ(entries[0].source, "checked-download");
    EXPECT_EQ(entries[0].path, model_.string());
    EXPECT_EQ(entries[1].source, "local-import");
}

TEST_F(EligibleModels, LeavesOutRowsThatFailAnyTest) {
    auto with = [&](const std::function<void(ModelRow&)>& change) {
        ModelRow r = row("x");
        change(r);
        return r;
    };
    auto imported = [&](const std::string& sha) {
        return with([&](ModelRow& r) {
            r.app_managed = false;
            r.sha256 = sha;
        });
    };
    // Targets for the bad-path cases: a name not ending in .gguf, a t5 architecture, a bad header,
    // and a folder named .gguf.
    write_file(temp_ / "notes.txt.gguf.bak", "x");
    fixtures::GgufLayout t5;
    t5.metadata = {fixtures::gguf_kv_text("general.architecture", "t5")};
    write_file(temp_ / "t5.gguf", fixtures::build_gguf(t5));
    write_file(temp_ / "broken.gguf", "GGUF broken");
    fs::create_directory(temp_ / "folder.gguf");

    // Accepted: an app-managed row with no digest, an imported row with a 64-character lower-case
    // digest, and "Mismatched" with a capital letter. The lower-case "mismatched" below is
    // refused, so that match is case-sensitive.
    EXPECT_EQ(eligible_ids({with([](ModelRow& r) { r.sha256 = std::nullopt; })}), std::vector<std::string>{"x"});
    EXPECT_EQ(eligible_ids({imported(kDigest)}), std::vector<std::string>{"x"});
    EXPECT_EQ(eligible_ids({with([](ModelRow& r) { r.import_check = "Mismatched"; })}), std::vector<std::string>{"x"});
    EXPECT_EQ(eligible_ids({with([&](ModelRow& r) {
                  // The expected digest differs only in case, so the comparison ignores case.
                  r.sha256 = kDigest;
                  r.expected_sha256 = std::string(64, 'A');
              })}),
              std::vector<std::string>{"x"});

    // Refused: unchecked, flagged, lower-case mismatched, a 63-character digest, a non-hex 'g',
    // and a non-app-managed row without imported()'s digest. Also refused: a different expected
    // digest, one with a "sha256:" prefix, and each bad path, including a bare ".gguf" and one
    // with an embedded NUL.
    const std::vector<ModelRow> refused = {
        with([](ModelRow& r) { r.checked = false; }),
        with([](ModelRow& r) { r.scan_flagged = true; }),
        with([](ModelRow& r) { r.import_check = "mismatched"; }),
        imported(std::string(63, 'a')),
        imported(std::string(63, 'a') + "g"),
        with([](ModelRow& r) { r.app_managed = false; }),
        with([&](ModelRow& r) {
            r.sha256 = kDigest;
            r.expected_sha256 = std::string(64, 'b');
        }),
        with([&](ModelRow& r) {
            r.sha256 = kDigest;
            r.expected_sha256 = "sha256:" + kDigest;
        }),
        with([&](ModelRow& r) { r.path = (temp_ / "notes.txt.gguf.bak").string(); }),
        with([&](ModelRow& r) { r.path = (temp_ / "missing.gguf").string(); }),
        with([&](ModelRow& r) { r.path = (temp_ / "folder.gguf").string(); }),
        with([&](ModelRow& r) { r.path = (temp_ / "t5.gguf").string(); }),
        with([&](ModelRow& r) { r.path = (temp_ / "broken.gguf").string(); }),
        with([&](ModelRow& r) { r.path = ".gguf"; }),
        with([&](ModelRow& r) { r.path = model_.string() + std::string("\0.gguf", 6); }),
    };
    // Each row goes alone into its own library, and the case index is shown on failure.
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_TRUE(eligible_ids({refused[i]}).empty()) << "case " << i;
    }
}

TEST_F(EligibleModels, LinkedModelFilesAreRefusedByTheHeaderCheck) {
    fs::create_symlink(model_, temp_ / "link.gguf");
    ModelRow linked = row("l");
    linked.path = (temp_ / "link.gguf").string();
    // A symlink to a valid model is refused.
    EXPECT_TRUE(eligible_ids({linked}).empty());
}

TEST_F(EligibleModels, UnreadableLibraryGivesNoModels) {
    // A null models field or a missing folder gives no models rather than an error.
    write_file(temp_ / "library.json", "{\"models\": null}");
    EXPECT_TRUE(eligible_local_models(temp_.path()).empty());
    EXPECT_TRUE(eligible_local_models(temp_ / "missing").empty());
}

// Only a final .gguf is stripped, in any case, and a bare ".gguf" keeps its name. Each non-ASCII
// character becomes one '-', whatever its byte length. ".." and invalid UTF-8 fall back to
// local-model, and a dot-file keeps its name.
TEST(ApiId, MadeFromTheFileStem) {
    const std::pair<const char*, const char*> cases[] = {
        {"/m/Qwen2.5 7B (Q4_K_M).gguf", "qwen2.5-7b--q4_k_m-"},
        {"/m/Llama-3_8B.GGUF", "llama-3_8b"},
        {"/m/mod\xC3\xA8le\xF0\x9F\x98\x80.gguf", "mod-le-"},
        {"/m/.hidden", ".hidden"},
        {"/m/..", "local-model"},
        {"/m/\xff.gguf", "local-model"},
        {"/m/.gguf", ".gguf"},
        {"/m/a.b.gguf", "a.b"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(api_id_for_path(path), expected) << path;
}

TEST(FileSearchModel, PathIsNamedByTheBuiltInDigestWhichTheTinyBertModelHas) {
    // The model lives under file-chat-model in the data folder and is named by the built-in
    // digest.
    EXPECT_EQ(file_search_model_path("/data"),
              fs::path("/data/file-chat-model") / (std::string(kFileSearchModelSha256) + ".gguf"));
    TempDir temp;
    ASSERT_TRUE(fixtures::write_tiny_bert(temp / "bert.gguf").has_value());
    std::string bytes = read_file(temp / "bert.gguf");
    // The tiny BERT fixture has exactly the built-in size and digest.
    EXPECT_EQ(bytes.size(), kFileSearchModelBytes);
    EXPECT_EQ(sha256_hex(bytes), kFileSearchModelSha256);
}

}  // namespace
}  // namespace norl
