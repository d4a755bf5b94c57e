/*
 * Tests CheckedModelFile: check hashes a file and compares the result with an expected SHA-256 hex
 * digest, and the returned object's still_at later confirms that the same unchanged file still
 * sits at the path. The two user-facing refusal sentences are also pinned word for word.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/digest.h"
#include "runtime_server/model_file_check.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

// Upper-cases ASCII letters; the unsigned char cast keeps toupper defined for bytes above 127.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(ModelFileCheck, DigestComparedIgnoringCaseWithoutPrefix) {
    testing::TempDir dir;
    const fs::path model = dir / "model.gguf";
    testing::write_file(model, "model bytes");
    const std::string digest = sha256_hex("model bytes");

    EXPECT_TRUE(CheckedModelFile::check(model, digest));
    EXPECT_TRUE(CheckedModelFile::check(model, upper(digest)));
    // A prefixed, truncated, wrong or empty digest is each refused with the changed text, not the
    // uncheckable one.
    for (const std::string& refused : {"sha256:" + digest, digest.substr(1), sha256_hex("other"), std::string()}) {
        auto checked = CheckedModelFile::check(model, refused);
        ASSERT_FALSE(checked) << refused;
        EXPECT_EQ(checked.error().message, kModelChangedText);
    }
    // Only a file that cannot be read gives the uncheckable text.
    auto missing = CheckedModelFile::check(dir / "gone.gguf", digest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, kModelUncheckableText);
}

TEST(ModelFileCheck, APathThatNoLongerNamesTheHashedFileIsRefused) {
    testing::TempDir dir;
    const fs::path model = dir / "model.gguf";
    testing::write_file(model, "model bytes");
    auto checked = CheckedModelFile::check(model, sha256_hex("model bytes"));
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->still_at(model));

    // Another file with the same content moved over the path.
    testing::write_file(dir / "swap.gguf", "model bytes");
    // The renamed file has the same bytes, so its refusal shows still_at compares the file itself,
    // not only the content.
    fs::rename(dir / "swap.gguf", model);
    auto swapped = checked->still_at(model);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message, kModelChangedText);

    // The same file written to after the check.
    auto again = CheckedModelFile::check(model, sha256_hex("model bytes"));
    ASSERT_TRUE(again);
    // Writing more bytes into the same file after the check also makes still_at fail.
    testing::write_file(model, "model bytes, longer");
    EXPECT_FALSE(again->still_at(model));

    fs::remove(model);
    // A removed path fails as well.
    EXPECT_FALSE(again->still_at(model));
}

// The sentences as the user reads them, written out in full, so that a
// changed word in a constant fails here.
TEST(ModelFileCheckTexts, AreTheFixedSentences) {
    const std::pair<std::string_view, std::string_view> sentences[] = {
        {kModelUncheckableText, "The model file could not be checked. Import it again."},
        {kModelChangedText,
         "The model file changed since it was added. Import or download it again before serving it."},
    };
    for (auto [constant, sentence] : sentences) EXPECT_EQ(constant, sentence);
}

}  // namespace
}  // namespace norl
