/*
 * Tests load_prefs, which reads prefs.json into a Prefs record. A missing file gives the default
 * record. An unreadable file, or one over kMaxPrefsFileBytes, gives defaults with the read-failed
 * notice and no backup. A file that parses fully takes the missing-key defaults and is then
 * normalised. A damaged file is recovered key by key over the default record, copied to
 * prefs.json.bad with mode 0600 and left in place; it carries the recovered notice, or the
 * backup-failed notice when no backup can be made. The file also checks prefs_to_value's key order
 * and the three notice sentences.
 */
#include "prefs.h"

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

// The notices are copied into std::string so they compare directly against the optional
// recovery_notice.
const std::string kRecovered(kPrefsRecoveredNotice);
const std::string kBackupFailed(kPrefsBackupFailedNotice);

// Each test gets its own TempDir, so neither prefs.json nor prefs.json.bad exists at the start.
class PrefsFile : public ::testing::Test {
protected:
    fs::path prefs_path() const { return temp_ / "prefs.json"; }
    fs::path backup_path() const { return temp_ / "prefs.json.bad"; }
    // The written file stays in place, so later checks can compare it and the backup against
    // content.
    Prefs load(const std::string& content) {
        write_file(prefs_path(), content);
        return load_prefs(prefs_path());
    }
    TempDir temp_;
};

TEST_F(PrefsFile, MissingFileGivesTheDefaultRecord) {
    Prefs prefs = load_prefs(prefs_path());
    EXPECT_EQ(prefs.quick_ask_shortcut, "Control+Shift+Space");
    EXPECT_FALSE(prefs.recovery_notice);
    EXPECT_TRUE(prefs.desktop_tools_on_0274);
    EXPECT_FALSE(prefs.downloads_dir);
    EXPECT_FALSE(fs::exists(backup_path()));
    // Loading a missing file does not create it.
    EXPECT_FALSE(fs::exists(prefs_path()));
}

TEST_F(PrefsFile, UnreadableFileGivesDefaultsWithTheReadNotice) {
    // A directory at the file's path makes the read itself fail, which is a different outcome from
    // damaged content.
    fs::create_directory(prefs_path());
    Prefs prefs = load_prefs(prefs_path());
    EXPECT_EQ(prefs.recovery_notice, std::string(kPrefsReadFailedNotice));
    EXPECT_EQ(prefs.quick_ask_shortcut, "Control+Shift+Space");
    EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(PrefsFile, FileReadWholeTakesMissingKeyDefaultsAndNormalises) {
    struct Case {
        const char* content;
        std::function<void(const Prefs&)> check;
    };
    // {} yields "Super+Shift+Space", the missing-key default, which differs from the default
    // record's "Control+Shift+Space". desktopHfSearch false survives only when desktopToolsOn0274
    // is true. downloadCompletionsOff false survives only when downloadCompletionsChoiceMade is
    // true.
    const Case cases[] = {
        {"{}",
         [](const Prefs& p) {
             EXPECT_EQ(p.quick_ask_shortcut, "Super+Shift+Space");
             EXPECT_TRUE(p.desktop_tools_on_0274);
             EXPECT_TRUE(p.desktop_storage_manager && p.desktop_hf_search && p.desktop_prompt_presets &&
                         p.desktop_hardware_recommendation);
             EXPECT_TRUE(p.download_completions_off);
         }},
        {R"({"desktopToolsOn0274": false, "desktopHfSearch": false})",
         [](const Prefs& p) { EXPECT_TRUE(p.desktop_hf_search); }},
        {R"({"desktopToolsOn0274": true, "desktopHfSearch": false})",
         [](const Prefs& p) { EXPECT_FALSE(p.desktop_hf_search); }},
        {R"({"downloadCompletionsOff": false, "downloadCompletionsChoiceMade": false})",
         [](const Prefs& p) { EXPECT_TRUE(p.download_completions_off); }},
        {R"({"downloadCompletionsOff": false, "downloadCompletionsChoiceMade": true})",
         [](const Prefs& p) { EXPECT_FALSE(p.download_completions_off); }},
        {R"({"recoveryNotice": "kept as it is", "unknownKey": [1, 2]})",
         [](const Prefs& p) { EXPECT_EQ(p.recovery_notice, "kept as it is"); }},
        {R"({"downloadsDir": null, "localApiToken": "tok", "schemaVersion": 4294967295,
             "lastAutoCheckAt": 18446744073709551615, "updateMode": "manual",
             "lastSuccessfulCheck": {"at": "2025-01-01T00:00:00Z", "version": "1.2", "newest": null, "x": 1},
             "updateSnooze": {"version": "1.3", "until": 7, "count": 2}})",
         [](const Prefs& p) {
             EXPECT_FALSE(p.downloads_dir);
             EXPECT_EQ(p.local_api_token, "tok");
             // The largest u32 and u64 values are accepted.
             EXPECT_EQ(p.schema_version, 4294967295u);
             EXPECT_EQ(p.last_auto_check_at, 18446744073709551615ull);
             EXPECT_EQ(p.update_mode, "manual");
             ASSERT_TRUE(p.last_successful_check);
             EXPECT_EQ(p.last_successful_check->version, "1.2");
             EXPECT_FALSE(p.last_successful_check->newest);
             // installable was not in the file, so it stays unset, and the unknown "x" inside the
             // record is ignored.
             EXPECT_FALSE(p.last_successful_check->installable);
             ASSERT_TRUE(p.update_snooze);
             EXPECT_EQ(p.update_snooze->until, 7u);
             EXPECT_EQ(p.update_snooze->count, 2u);
             EXPECT_FALSE(p.recovery_notice);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        c.check(load(c.content));
        // A file that parses never produces a backup.
        EXPECT_FALSE(fs::exists(backup_path()));
    }
}

TEST_F(PrefsFile, DamagedFilesAreRecoveredKeyByKey) {
    struct Case {
        const char* content;
        std::function<void(const Prefs&)> check;
    };
    // Values such as "2", 1.0, -1 and 4294967296 (2^32) are all refused for the u32 schemaVersion.
    // In each case that key falls back to the default 1, and the other keys are kept.
    const Case cases[] = {
        // A wrong type drops that key only.
        {R"({"schemaVersion": "2", "downloadsDir": "/models"})",
         [](const Prefs& p) {
             EXPECT_EQ(p.downloads_dir, "/models");
             EXPECT_EQ(p.schema_version, 1u);
         }},
        // The base of a recovery is the default record, not the missing-key defaults.
        {R"({"quickAskShortcut": 5})", [](const Prefs& p) { EXPECT_EQ(p.quick_ask_shortcut, "Control+Shift+Space"); }},
        {R"({"schemaVersion": 1.0, "preferMlx": true})",
         [](const Prefs& p) {
             EXPECT_EQ(p.schema_version, 1u);
             EXPECT_TRUE(p.prefer_mlx);
         }},
        {R"({"schemaVersion": -1, "lastAutoCheckAt": 5})",
         [](const Prefs& p) { EXPECT_EQ(p.last_auto_check_at, 5u); }},
        {R"({"schemaVersion": 4294967296})", [](const Prefs& p) { EXPECT_EQ(p.schema_version, 1u); }},
        {R"({"chatWithFiles": null, "automaticMlx": false})",
         [](const Prefs& p) {
             EXPECT_TRUE(p.chat_with_files);
             EXPECT_FALSE(p.automatic_mlx);
         }},
        // A repeated key fails the whole read; the recovery keeps the last value.
        {R"({"downloadsDir": "/a", "downloadsDir": "/b"})",
         [](const Prefs& p) { EXPECT_EQ(p.downloads_dir, "/b"); }},
        // Text after the object: nothing parses, so the base alone.
        {R"({"downloadsDir": "/a"} trailing)", [](const Prefs& p) { EXPECT_FALSE(p.downloads_dir); }},
        // A broken nested record drops that key only.
        {R"({"lastSuccessfulCheck": {"version": "1"}, "updateSnooze": {"version": "1", "until": 1, "count": 1}})",
         [](const Prefs& p) {
             EXPECT_FALSE(p.last_successful_check);
             EXPECT_TRUE(p.update_snooze);
         }},
        {R"({"updateSnooze": {"version": "1", "until": "soon", "count": 1}})",
         [](const Prefs& p) { EXPECT_FALSE(p.update_snooze); }},
        // A notice in a damaged file is never carried over.
        {R"({"recoveryNotice": "old", "menuBarQuickAsk": "yes"})",
         [](const Prefs& p) { EXPECT_EQ(p.recovery_notice, kRecovered); }},
        {"not json at all",
         [](const Prefs& p) {
             EXPECT_TRUE(p.desktop_tools_on_0274);
             EXPECT_TRUE(p.desktop_hf_search);
             EXPECT_TRUE(p.download_completions_off);
             EXPECT_EQ(p.quick_ask_shortcut, "Control+Shift+Space");
         }},
        {"[1, 2]", [](const Prefs& p) { EXPECT_FALSE(p.downloads_dir); }},
        {R"({"desktopToolsOn0274": false, "desktopHfSearch": false, "x": })",
         [](const Prefs& p) { EXPECT_TRUE(p.desktop_hf_search); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // The backup is removed before each case so that each one writes a new backup. Otherwise
        // the backup rule for a different existing file would apply.
        fs::remove(backup_path());
        Prefs prefs = load(c.content);
        c.check(prefs);
        EXPECT_EQ(prefs.recovery_notice, kRecovered);
        EXPECT_EQ(read_file(backup_path()), c.content);
        EXPECT_EQ(read_file(prefs_path()), c.content);
    }
}

// nested(n) builds n empty arrays, each inside the last, giving n levels of depth.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(PrefsFile, DeeplyNestedValuesAreRecoveredWithoutThem) {
    const std::string too_deep = nested(100000);
    // The file itself is the first level.
    const std::string at_limit = nested(kMaxJsonDepth - 1);
    struct Case {
        std::string content;
        bool prefer_mlx;  // a valid key beside the deep one survives only when the file parses
    };
    // With 100000 levels the whole file fails, so even preferMlx is lost. At the limit the file
    // parses, but the arrays have the wrong type for those keys, so only those keys are dropped
    // and preferMlx stays true.
    const Case cases[] = {
        {R"({"downloadsDir": )" + too_deep + R"(, "preferMlx": true})", false},
        {R"({"updateSnooze": )" + too_deep + "}", false},
        {R"({"lastSuccessfulCheck": {"at": )" + too_deep + R"(, "version": "1"}})", false},
        {R"({"downloadsDir": )" + at_limit + R"(, "preferMlx": true})", true},
        {R"({"updateSnooze": )" + at_limit + R"(, "preferMlx": true})", true},
        {R"({"lastSuccessfulCheck": )" + at_limit + R"(, "preferMlx": true})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        fs::remove(backup_path());
        Prefs prefs = load(c.content);
        EXPECT_EQ(prefs.recovery_notice, kRecovered);
        EXPECT_FALSE(prefs.downloads_dir || prefs.update_snooze || prefs.last_successful_check);
        EXPECT_EQ(prefs.prefer_mlx, c.prefer_mlx);
    }
}

TEST_F(PrefsFile, FileOverItsSizeCapIsNotRead) {
    std::string at_cap = R"({"preferMlx": true})";
    // The content is padded with spaces to exactly kMaxPrefsFileBytes, which is still read. One
    // more byte is refused with the read notice, and no backup is made.
    at_cap.resize(kMaxPrefsFileBytes, ' ');
    Prefs prefs = load(at_cap);
    EXPECT_FALSE(prefs.recovery_notice);
    EXPECT_TRUE(prefs.prefer_mlx);

    prefs = load(at_cap + " ");
    EXPECT_EQ(prefs.recovery_notice, std::string(kPrefsReadFailedNotice));
    EXPECT_FALSE(prefs.prefer_mlx);
    EXPECT_FALSE(fs::exists(backup_path()));
}

// Mode 0600 gives read and write to the owner only. This damaged file holds a localApiToken value.
TEST_F(PrefsFile, BackupIsPrivateAndAnExistingOneIsNeverTouched) {
    const std::string damaged = R"({"schemaVersion": "2", "localApiToken": "secret-token"})";
    EXPECT_EQ(load(damaged).recovery_notice, kRecovered);
    struct stat st;
    ASSERT_EQ(::stat(backup_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same bytes again: the existing backup counts.
    EXPECT_EQ(load(damaged).recovery_notice, kRecovered);

    // Other bytes: the backup stays as it was and the notice says so.
    const std::string other = R"({"schemaVersion": "3"})";
    // A backup that already exists with different bytes is left as it is, and the load reports the
    // backup-failed notice.
    EXPECT_EQ(load(other).recovery_notice, kBackupFailed);
    EXPECT_EQ(read_file(backup_path()), damaged);
}

TEST_F(PrefsFile, BackupNameThatIsALinkOrFolderIsNoBackup) {
    const std::string damaged = R"({"schemaVersion": "2"})";
    fs::path elsewhere = temp_ / "elsewhere";
    write_file(elsewhere, damaged);
    fs::create_symlink(elsewhere, backup_path());
    // A link at the backup name does not count as a backup, even though its target holds the same
    // bytes, and the target is not written.
    EXPECT_EQ(load(damaged).recovery_notice, kBackupFailed);
    EXPECT_EQ(read_file(elsewhere), damaged);

    fs::remove(backup_path());
    fs::create_directory(backup_path());
    EXPECT_EQ(load(damaged).recovery_notice, kBackupFailed);
}

// The default record dumps 26 keys in a fixed order, from desktopStorageManager to
// downloadCompletionsChoiceMade. downloadsDir is written as null, and recoveryNotice is left out
// while it is unset.
TEST(PrefsValue, DefaultRecordAsJsonKeepsItsOrderAndLeavesOutAnEmptyNotice) {
    OrderedJson value = prefs_to_value(default_prefs());
    EXPECT_FALSE(value.contains("recoveryNotice"));
    EXPECT_EQ(value.begin().key(), "desktopStorageManager");
    EXPECT_EQ(value.size(), 26u);
    EXPECT_TRUE(value["downloadsDir"].is_null());
    EXPECT_EQ(value["quickAskShortcut"], "Control+Shift+Space");
    EXPECT_EQ((--value.end()).key(), "downloadCompletionsChoiceMade");

    // The ordered value is converted to Json and read back, and the defaults survive the round
    // trip.
    auto back = prefs_from_value(Json(value));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->quick_ask_shortcut, "Control+Shift+Space");
    EXPECT_TRUE(back->desktop_tools_on_0274);
}

// The sentences as the user reads them, written out in full, so that a
// changed word in a constant fails here.
TEST(PrefsNotices, AreTheFixedSentences) {
    const std::pair<std::string_view, std::string_view> sentences[] = {
        {kPrefsReadFailedNotice, "Couldn’t read settings. The original file was kept; changes cannot be saved yet."},
        {kPrefsRecoveredNotice,
         "Some settings could not be read. Valid settings were recovered; the original file is saved as "
         "prefs.json.bad."},
        {kPrefsBackupFailedNotice,
         "Some settings could not be read and the original could not be backed up. It was kept; changes cannot be "
         "saved yet."},
    };
    // The first sentence uses a typographic apostrophe, so the comparison is byte for byte on its
    // UTF-8 form.
    for (auto [constant, sentence] : sentences) EXPECT_EQ(constant, sentence);
}

}  // namespace
}  // namespace norl
