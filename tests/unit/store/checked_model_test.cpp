/*
 * Tests find_checked_library_model, which reads the library stored in a directory and looks up a
 * model id. For that id, rows that are unchecked or flagged are skipped, and the first checked,
 * unflagged row decides. If that row has no digest, nothing is returned, even when a later row has
 * one. No id, an unknown id or an unreadable library gives nothing.
 */
#include <gtest/gtest.h>

#include "store/checked_model.h"
#include "store/library.h"
#include "temp_dir.h"

namespace norl {
namespace {

using testing::TempDir;
using testing::write_file;

// 64 hex characters, the length of a SHA-256 digest in hex.
constexpr const char* kDigest = "5e0c9f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6";

// A non-empty name replaces the generated "Model <id>", which lets one row among rows that share
// an id be told apart.
ModelRow row(const std::string& id, bool checked, bool flagged, std::optional<std::string> sha256,
             const std::string& name = "") {
    ModelRow model;
    model.id = id;
    model.name = "Model " + id;
    model.path = "/models/" + id + ".gguf";
    model.added_at = "2026-01-01T00:00:00Z";
    model.checked = checked;
    model.scan_flagged = flagged;
    model.sha256 = std::move(sha256);
    if (!name.empty()) model.name = name;
    return model;
}

TEST(FindCheckedLibraryModel, OnlyACheckedUnflaggedRowWithADigest) {
    TempDir dir;
    Library library;
    library.models = {
        row("unchecked", false, false, kDigest),
        row("flagged", true, true, kDigest),
        row("no-digest", true, false, std::nullopt),
        row("no-digest", true, false, kDigest),  // passed over: the first checked row had no digest
        row("twice", false, false, "0000"),
        row("twice", true, true, "1111"),
        row("twice", true, false, kDigest, "first good"),
        row("twice", true, false, "2222"),
    };
    // The library must be written to disk, because the lookup reads it from the directory.
    ASSERT_TRUE(write_library(dir.path(), library));

    struct Case {
        std::optional<std::string> id;
        std::optional<std::string> sha256;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt}, {"unchecked", std::nullopt}, {"flagged", std::nullopt},
        {"no-digest", std::nullopt},  {"absent", std::nullopt},     {"twice", kDigest},
    };
    for (const Case& c : cases) {
        auto found = find_checked_library_model(c.id, dir.path());
        SCOPED_TRACE(c.id.value_or("(none)"));
        ASSERT_EQ(found.has_value(), c.sha256.has_value());
        if (found) {
            EXPECT_EQ(found->id, *c.id);
            EXPECT_EQ(found->sha256, *c.sha256);
        }
    }
}

TEST(FindCheckedLibraryModel, UnreadableLibraryGivesNothing) {
    TempDir dir;
    // models set to null makes the library unreadable, and the lookup returns nothing rather than
    // failing.
    write_file(dir / "library.json", "{\"models\": null}");
    EXPECT_FALSE(find_checked_library_model("any", dir.path()));
}

}  // namespace
}  // namespace norl
