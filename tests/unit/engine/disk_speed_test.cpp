/*
 * Tests the random-read speed probe for a model's folder and its cache, disk-speed.json, in the
 * data folder. The cache holds schema 2 and maps each canonical folder path to a measurement time
 * in Unix seconds and a speed in MB/s. ensure_disk_speed reads the cache and reports one of four
 * outcomes: the folder is fresh, there is no usable folder, a background probe has started, or one
 * is already running. The probe stores its result in the cache and prunes old entries. Tests that
 * start a probe poll the cache for the new entry, then compare the file with bytes rebuilt from
 * the values read.
 */
#include "engine/disk_speed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "core/json.h"
#include "core/time_text.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Seconds in a day, for Unix-second timestamps.
constexpr std::uint64_t kDay = 86400;

// Builds cache text by hand so tests can write what the writer never would, such as schema 1,
// repeated fields or wrong types. Keys are escaped through Json.
std::string cache_text(std::uint32_t schema, const std::vector<std::pair<std::string, std::string>>& volumes) {
    std::string text = "{\"schema\": " + std::to_string(schema) + ", \"volumes\": {";
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        // A comma goes before every entry except the first.
        text += (i ? ", " : "") + Json(volumes[i].first).dump() + ": " + volumes[i].second;
    }
    return text + "}}";
}

// mbps is inserted raw, so callers can pass a quoted string as a bad value.
std::string entry(std::uint64_t measured_at, const std::string& mbps) {
    return "{\"measured_at\": " + std::to_string(measured_at) + ", \"random_read_mbps\": " + mbps + "}";
}

// Waits for the background probe of `key` to store its result.
std::optional<DiskSpeedEntry> wait_for_measurement(const fs::path& data_dir, const std::string& key,
                                                   std::uint64_t newer_than) {
    // Polls every 100 ms for up to 120 s. newer_than rejects a seeded stale entry for the same
    // key, since the new measured_at must be at least the start time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        auto entries = read_disk_speed_cache(data_dir);
        if (auto it = entries.find(key); it != entries.end() && it->second.measured_at >= newer_than) {
            return it->second;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// The file's exact bytes, rebuilt from the values it holds.
std::string expected_cache_bytes(const std::map<std::string, DiskSpeedEntry>& entries) {
    // std::map iterates in key order and OrderedJson keeps insertion order, so the volumes come
    // out sorted, each with measured_at before random_read_mbps.
    OrderedJson volumes = OrderedJson::object();
    for (const auto& [key, e] : entries) {
        volumes[key] = OrderedJson{{"measured_at", e.measured_at}, {"random_read_mbps", e.random_read_mbps}};
    }
    return dump_pretty(OrderedJson{{"schema", 2}, {"volumes", volumes}});
}

TEST(DiskSpeed, StrideIsTheFirstCoprimeFromHalfTheBlocks) {
    // The sizes are in MiB units. 256 MiB gives 129, the first number above 128 that shares no
    // factor with 256. 6 MiB skips 4 and gives 5, and 4 MiB gives 3. 1 MiB and 0 both give 1.
    EXPECT_EQ(probe_stride(268435456), 129u);
    EXPECT_EQ(probe_stride(6u << 20), 5u);  // 4 shares a factor with 6
    EXPECT_EQ(probe_stride(4u << 20), 3u);
    EXPECT_EQ(probe_stride(1u << 20), 1u);
    EXPECT_EQ(probe_stride(0), 1u);
}

TEST(DiskSpeed, FreshnessNeedsAPositiveFiniteSpeedOfAtMostThirtyDays) {
    std::uint64_t now = 100 * kDay;
    // Ten days old is fresh, and so is exactly thirty days. One second more is stale.
    EXPECT_TRUE(is_fresh({now - 10 * kDay, 350.5}, now));
    EXPECT_TRUE(is_fresh({now - 30 * kDay, 350.5}, now));
    // A time in the future counts as age 0.
    EXPECT_TRUE(is_fresh({now + kDay, 350.5}, now));  // from the future: age 0
    EXPECT_FALSE(is_fresh({now - 30 * kDay - 1, 350.5}, now));
    // The speed must be positive and finite, so zero, negative, infinite and NaN are all rejected.
    EXPECT_FALSE(is_fresh({now, 0}, now));
    EXPECT_FALSE(is_fresh({now, -1}, now));
    EXPECT_FALSE(is_fresh({now, std::numeric_limits<double>::infinity()}, now));
    EXPECT_FALSE(is_fresh({now, std::nan("")}, now));
}

TEST(DiskSpeed, CacheReadsOnlyValidSchemaTwoFiles) {
    TempDir temp;
    auto read = [&](const std::string& text) {
        write_file(temp / "disk-speed.json", text);
        return read_disk_speed_cache(temp.path());
    };
    // Keys come out sorted, so /a is first though written second. Field order is free and extra
    // fields are ignored.
    auto entries = read(cache_text(2, {{"/b", entry(5, "350.5")}, {"/a", "{\"random_read_mbps\": 2, \"measured_at\": 7, "
                                                                          "\"extra\": true}"}}));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.begin()->first, "/a");
    EXPECT_EQ(entries["/a"].measured_at, 7u);
    EXPECT_EQ(entries["/b"].random_read_mbps, 350.5);
    // Schema 1 reads as empty.
    EXPECT_TRUE(read(cache_text(1, {{"/a", entry(5, "1")}})).empty());
    // A missing speed, a repeated field or a speed given as a string empties the whole cache, not
    // just that entry.
    EXPECT_TRUE(read(cache_text(2, {{"/a", "{\"measured_at\": 5}"}})).empty());
    EXPECT_TRUE(read(cache_text(2, {{"/a", "{\"measured_at\": 5, \"measured_at\": 6, \"random_read_mbps\": 1}"}}))
                    .empty());
    EXPECT_TRUE(read(cache_text(2, {{"/a", entry(5, "\"fast\"")}})).empty());
    EXPECT_TRUE(read("{\"schema\": 2}").empty());
    EXPECT_TRUE(read("not json").empty());
    // With no data folder there is no cache path and nothing to read.
    EXPECT_TRUE(read_disk_speed_cache(std::nullopt).empty());
    EXPECT_FALSE(disk_speed_cache_path(std::nullopt));
}

TEST(DiskSpeed, NoProbeForAFreshFolderOrAMissingOne) {
    TempDir data, models;
    std::uint64_t now = now_unix_seconds();
    std::string key = disk_folder_key(models.path());
    write_file(data / "disk-speed.json", cache_text(2, {{key, entry(now - 10 * kDay, "350.5")}}));
    // A model file maps to its parent folder's key, and the folder path itself is accepted too.
    EXPECT_EQ(ensure_disk_speed(models / "model.gguf", data.path()), DiskSpeedAction::fresh);
    EXPECT_EQ(ensure_disk_speed(models.path(), data.path()), DiskSpeedAction::fresh);
    // A relative path or a folder that does not exist gives no_folder, and no probe starts.
    EXPECT_EQ(ensure_disk_speed("relative/model.gguf", data.path()), DiskSpeedAction::no_folder);
    EXPECT_EQ(ensure_disk_speed(models / "missing" / "model.gguf", data.path()), DiskSpeedAction::no_folder);
}

TEST(DiskSpeed, StaleFolderIsProbedOnceAndTheCacheKeepsRecentEntries) {
    TempDir data, models;
    std::uint64_t start = now_unix_seconds();
    std::string key = disk_folder_key(models.path());
    // The folder's own entry is 31 days old and so stale. /old is older than 30 days, /recent is
    // one day old, and /zero is current with a speed of 0.
    write_file(data / "disk-speed.json", cache_text(2, {{key, entry(start - 31 * kDay, "350.5")},
                                                        {"/old", entry(start - 40 * kDay, "10")},
                                                        {"/recent", entry(start - kDay, "20.25")},
                                                        {"/zero", entry(start, "0")}}));
    EXPECT_EQ(ensure_disk_speed(models / "a.gguf", data.path()), DiskSpeedAction::started);
    // A second file in the same folder finds the probe already running and does not start another.
    EXPECT_EQ(ensure_disk_speed(models / "b.gguf", data.path()), DiskSpeedAction::running);
    auto measured = wait_for_measurement(data.path(), key, start);
    ASSERT_TRUE(measured);
    EXPECT_GT(measured->random_read_mbps, 0);

    auto entries = read_disk_speed_cache(data.path());
    // Pruning is by age alone: /old goes, while /zero stays though a zero speed never counts as
    // fresh.
    EXPECT_FALSE(entries.contains("/old"));
    EXPECT_TRUE(entries.contains("/recent") && entries.contains("/zero"));
    EXPECT_EQ(read_file(data / "disk-speed.json"), expected_cache_bytes(entries));
    // The probe removes its scratch file from the model folder.
    EXPECT_FALSE(fs::exists(models / kDiskProbeFileName));
}

TEST(DiskSpeed, SchemaOneFileIsReplacedByTheNewEntryAlone) {
    TempDir data, models;
    std::uint64_t start = now_unix_seconds();
    // The schema-1 file is unreadable, so the rewrite holds only the new key and /other is
    // dropped.
    write_file(data / "disk-speed.json", cache_text(1, {{"/other", entry(start, "99")}}));
    std::string key = disk_folder_key(models.path());
    ASSERT_EQ(ensure_disk_speed(models / "m.gguf", data.path()), DiskSpeedAction::started);
    auto measured = wait_for_measurement(data.path(), key, start);
    ASSERT_TRUE(measured);
    std::string text = read_file(data / "disk-speed.json");
    EXPECT_EQ(text, expected_cache_bytes({{key, *measured}}));
    // Pretty-printed with a two-space indent, schema first, then volumes, then each entry's
    // measured_at.
    EXPECT_TRUE(text.starts_with("{\n  \"schema\": 2,\n  \"volumes\": {\n    " + Json(key).dump() +
                                 ": {\n      \"measured_at\": "));
}

TEST(DiskSpeed, WithoutADataDirectoryTheProbeRunsAndDropsItsResult) {
    TempDir models;
    // The probe still measures and cleans up, but with no cache folder it returns this error
    // instead of a result.
    auto result = probe_disk_speed(models.path(), disk_folder_key(models.path()), std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "No cache folder.");
    EXPECT_FALSE(fs::exists(models / kDiskProbeFileName));
}

TEST(DiskSpeed, ProbeOfAnUnwritableFolderFails) {
    TempDir data;
    // /proc cannot be written to, so the probe fails and no cache file is made.
    auto result = probe_disk_speed("/proc", "/proc", data.path());
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(fs::exists(data / "disk-speed.json"));
}

TEST(DiskSpeed, FolderKeyIsTheCanonicalPath) {
    TempDir temp;
    fs::create_directory(temp / "real");
    fs::create_directory_symlink(temp / "real", temp / "link");
    // Symlinks are resolved to the real folder.
    EXPECT_EQ(disk_folder_key(temp / "link"), fs::canonical(temp / "real").string());
    // A path that does not exist keeps its text, and the invalid byte 0xff becomes the UTF-8 form
    // of U+FFFD.
    EXPECT_EQ(disk_folder_key(temp / "gone\xff"), (temp.path().string() + "/gone\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace norl
