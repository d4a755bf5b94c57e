/*
 * Tests reading and writing library.json through read_library and write_library, with a fresh
 * temporary folder for each test. The fixture's read helper writes the given text as the file and
 * parses it. Its rewrite helper parses, writes the result back and returns the bytes on disk, so
 * tests can compare exact output. The cases cover a missing file, defaults for absent keys, the
 * fixed key order and indentation of written text, and deleted items holding either record kind.
 * They also cover UTF-8 output, content that makes the whole file fail, I/O errors, the size cap,
 * and a refused write that leaves the old file untouched.
 */
#include "store/library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/json.h"
#include "core/stored_file_caps.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class LibraryFile : public ::testing::Test {
protected:
    Result<Library> read(const std::string& content) {
        write_file(temp_ / "library.json", content);
        return read_library(temp_.path());
    }
    // A parse failure is reported with ADD_FAILURE, which does not stop the test, and an empty
    // string is returned so that the caller's comparison fails too.
    std::string rewrite(const std::string& content) {
        auto library = read(content);
        if (!library) {
            ADD_FAILURE() << library.error().message;
            return {};
        }
        EXPECT_TRUE(write_library(temp_.path(), *library).has_value());
        return read_file(temp_ / "library.json");
    }
    TempDir temp_;
};

// A model row with every key, in the same order the writer uses. sha256 and expectedSha256 differ
// only in letter case, which lets a test check that text values are not normalized.
const char* const kFullRow = R"({"id": "m1", "name": "Tiny", "path": "/models/tiny.gguf", "addedAt": "2026-01-02T03:04:05Z",
  "checked": true, "appManaged": true, "purpose": "chat", "licenseLabel": "MIT", "scanFlagged": false,
  "sha256": "ab", "expectedSha256": "AB", "importCheck": "matched"})";

// A missing folder is not an error. It reads as schema 0 with empty lists, unlike the schema 1
// given to an existing file that lacks schemaVersion, and it writes back as four keys in a fixed
// order.
TEST_F(LibraryFile, MissingFileIsAnEmptyLibraryOfSchemaZero) {
    auto library = read_library(temp_ / "no" / "such" / "dir");
    ASSERT_TRUE(library.has_value());
    EXPECT_EQ(library->schema_version, 0u);
    EXPECT_TRUE(library->models.empty() && library->answers.empty() && library->deleted.empty());
    ASSERT_TRUE(write_library(temp_.path(), *library).has_value());
    EXPECT_EQ(read_file(temp_ / "library.json"),
              "{\n  \"schemaVersion\": 0,\n  \"models\": [],\n  \"answers\": [],\n  \"deleted\": []\n}");
}

// A leading byte order mark and whitespace around the object are both accepted. On rewrite, a
// schemaVersion read from the file is kept (here 7) rather than reset to the default of 1.
TEST_F(LibraryFile, EmptyObjectTakesDefaultsAndByteOrderMarkIsSkipped) {
    for (std::string content : {"{}", "\xEF\xBB\xBF{}", " \r\n\t{} \n"}) {
        auto library = read(content);
        ASSERT_TRUE(library.has_value()) << library.error().message;
        EXPECT_EQ(library->schema_version, 1u);
        EXPECT_TRUE(library->models.empty());
    }
    std::string written = rewrite("\xEF\xBB\xBF{\"schemaVersion\": 7}");
    EXPECT_TRUE(written.starts_with("{\n  \"schemaVersion\": 7,"));
}

// Keys are read in any order, and unknown keys at row or top level are dropped on write. Absent
// optional keys come back as an empty purpose, false scanFlagged and null for the others. Output
// uses two-space indentation and ends without a trailing newline.
TEST_F(LibraryFile, ModelRowWithoutOptionalKeysIsWrittenBackWithDefaultsAndNulls) {
    std::string written = rewrite(R"({"models": [{"appManaged": false, "checked": true, "addedAt": "t",
        "path": "/m/a.gguf", "name": "A", "id": "1", "someNewKey": [1, 2]}], "newList": []})");
    EXPECT_EQ(written, R"({
  "schemaVersion": 1,
  "models": [
    {
      "id": "1",
      "name": "A",
      "path": "/m/a.gguf",
      "addedAt": "t",
      "checked": true,
      "appManaged": false,
      "purpose": "",
      "licenseLabel": null,
      "scanFlagged": false,
      "sha256": null,
      "expectedSha256": null,
      "importCheck": null
    }
  ],
  "answers": [],
  "deleted": []
})");
}

// Every record kind makes a round trip. A deleted entry's kind picks which row type its item is
// parsed as, and both deletedAt and deleted_at are accepted on read.
TEST_F(LibraryFile, FullRowsAnswersAndDeletedItemsRoundTrip) {
    std::string answer = R"({"recordVersion": 2, "id": "a1", "question": "Q?", "answerSnippet": "A",
        "programName": "P", "savedAt": "t", "sourceChatId": "c", "sourceMessageId": "m"})";
    auto library = read(std::string(R"({"models": [)") + kFullRow + R"(], "answers": [)" + answer +
                        R"(], "deleted": [{"item": )" + kFullRow + R"(, "deleted_at": "d1", "kind": "model"},
        {"kind": "answer", "deletedAt": "d2", "item": )" + answer + "}]}");
    ASSERT_TRUE(library.has_value()) << library.error().message;
    const ModelRow& row = library->models.at(0);
    EXPECT_EQ(row.license_label, "MIT");
    EXPECT_EQ(row.expected_sha256, "AB");  // texts are kept as they are
    EXPECT_EQ(row.import_check, "matched");
    // The answer given has no answerText key, so it reads as empty and is then written out with
    // that key present.
    EXPECT_EQ(library->answers.at(0).answer_text, "");
    ASSERT_EQ(library->deleted.size(), 2u);
    EXPECT_EQ(library->deleted[0].deleted_at, "d1");
    EXPECT_TRUE(std::holds_alternative<ModelRow>(library->deleted[0].item));
    EXPECT_TRUE(std::holds_alternative<AnswerRecord>(library->deleted[1].item));

    ASSERT_TRUE(write_library(temp_.path(), *library).has_value());
    std::string text = read_file(temp_ / "library.json");
    EXPECT_NE(text.find("\"answerText\": \"\","), std::string::npos);
    EXPECT_NE(text.find("{\n      \"kind\": \"model\",\n      \"deletedAt\": \"d1\",\n      \"item\": {"),
              std::string::npos);
    // The deleted_at spelling read from the first deleted item must not survive the write; only
    // deletedAt appears.
    EXPECT_EQ(text.find("deleted_at"), std::string::npos);
    auto again = read_library(temp_.path());
    ASSERT_TRUE(again.has_value());
    // Formatting the reread library gives the same bytes as the file, so the written form is
    // stable after one round trip.
    EXPECT_EQ(library_text(*again), text);
}

// The escape in the name is decoded and written as raw UTF-8 bytes rather than escaped again,
// while the embedded quotes keep their backslash escapes.
TEST_F(LibraryFile, NonAsciiTextIsWrittenAsUtf8) {
    std::string written =
        rewrite(R"({"models": [{"id": "1", "name": "Mod\u00e8le \"q\"", "path": "/m", "addedAt": "t",
        "checked": false, "appManaged": false}]})");
    EXPECT_NE(written.find("\"name\": \"Mod\xC3\xA8le \\\"q\\\"\""), std::string::npos);
}

// Each case must fail the whole read. The cases are: null where a list is due, a repeated key,
// text after the object, and a schemaVersion past the unsigned 32-bit range, negative or written
// with a fraction. They also include a model row missing checked, appManaged or id, null for a
// required or defaulted string, and an answer missing sourceMessageId. Finally: an unknown deleted
// kind, both deletedAt spellings at once, a deleted entry without item, a top-level array, empty
// text, and nesting too deep, with and without the byte order mark.
TEST_F(LibraryFile, BrokenContentMakesTheWholeFileUnreadable) {
    // Inside the outer object these brackets nest kMaxJsonDepth + 1 levels deep, which must be
    // refused.
    const std::string too_deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    const std::string cases[] = {
        R"({"models": null})",
        R"({"models": [], "models": []})",
        R"({"models": []} x)",
        R"({"schemaVersion": 4294967296})",
        R"({"schemaVersion": -1})",
        R"({"schemaVersion": 1.0})",
        R"({"models": [{"id": "1", "name": "A", "path": "/p", "addedAt": "t", "appManaged": true}]})",
        R"({"models": [{"id": "1", "name": "A", "path": "/p", "addedAt": "t", "checked": true}]})",
        R"({"models": [{"name": "A", "path": "/p", "addedAt": "t", "checked": true, "appManaged": true}]})",
        R"({"models": [{"id": "1", "name": null, "path": "/p", "addedAt": "t", "checked": true, "appManaged": true}]})",
        R"({"models": [{"id": "1", "name": "A", "path": "/p", "addedAt": "t", "checked": true, "appManaged": true,
            "purpose": null}]})",
        R"({"models": [{"id": "1", "name": "A", "path": "/p", "addedAt": "t", "checked": true, "appManaged": true,
            "id": "2"}]})",
        R"({"answers": [{"recordVersion": 1, "id": "a", "question": "q", "answerSnippet": "s",
            "programName": "p", "savedAt": "t", "sourceChatId": "c"}]})",
        R"({"deleted": [{"kind": "chat", "deletedAt": "d", "item": {}}]})",
        R"({"deleted": [{"kind": "model", "deletedAt": "d", "deleted_at": "d", "item": {}}]})",
        R"({"deleted": [{"kind": "model", "deletedAt": "d"}]})",
        R"([])",
        "",
        R"({"x": )" + too_deep + "}",
        R"({"models": [], "answers": [{"id": )" + std::string(100000, '[') + "]}",
        "\xEF\xBB\xBF" R"({"x": )" + too_deep + "}",
    };
    for (const std::string& content : cases) {
        auto library = read(content);
        ASSERT_FALSE(library.has_value()) << content.substr(0, 80);
        // An errno of 0 marks a content failure, as opposed to the nonzero errno of the I/O
        // failures tested next. The message always starts with the file path and a colon.
        EXPECT_EQ(library.error().sys_errno, 0);
        EXPECT_TRUE(library.error().message.starts_with((temp_ / "library.json").string() + ": "))
            << library.error().message;
    }
    // The message points at the failing field by its index path within the document.
    auto missing_checked = read(R"({"models": [{"id": "1", "name": "A", "path": "/p", "addedAt": "t",
        "appManaged": true}]})");
    ASSERT_FALSE(missing_checked);
    EXPECT_NE(missing_checked.error().message.find("models[0].checked"), std::string::npos);
}

// A folder standing where the file should be fails with a nonzero errno. A path holding a NUL byte
// also fails instead of being read as the shorter path before the NUL.
TEST_F(LibraryFile, UnreadableFileIsAnInputOutputError) {
    fs::create_directory(temp_ / "library.json");
    auto library = read_library(temp_.path());
    ASSERT_FALSE(library.has_value());
    EXPECT_NE(library.error().sys_errno, 0);
    EXPECT_FALSE(read_library(std::string("/tmp\0/x", 7)).has_value());

    // A file over the cap is refused unread.
    fs::remove(temp_ / "library.json");
    // kMaxLibraryFileBytes + 1 is the smallest refused size. It fails with EFBIG, which tells it
    // apart from a parse failure.
    library = read(std::string(kMaxLibraryFileBytes + 1, ' '));
    ASSERT_FALSE(library.has_value());
    EXPECT_EQ(library.error().sys_errno, EFBIG);
}

// A folder writable by group and others makes write_library fail. The old file keeps its bytes,
// and the folder holds only that file, so no temporary file is left behind.
TEST_F(LibraryFile, WriteRefusesASharedFolderAndLeavesTheOldFile) {
    write_file(temp_ / "library.json", "{}");
    ::chmod(temp_.path().c_str(), 0777);
    auto written = write_library(temp_.path(), Library{});
    ::chmod(temp_.path().c_str(), 0700);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(read_file(temp_ / "library.json"), "{}");
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace norl
