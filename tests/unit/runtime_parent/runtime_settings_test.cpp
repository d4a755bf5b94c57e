/*
 * Tests reading and writing the runtime server's settings file inside a fresh temporary folder. A
 * missing file gives the defaults. A write produces exact pretty-printed JSON with owner-only
 * permissions that reads back the same. Parsing from text accepts or rejects each field by type
 * and range. A file that is not private or not a regular file is an error instead of the defaults.
 */
#include "runtime_parent/runtime_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/private_files.h"

#include "temp_dir.h"

namespace norl {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A missing file is not an error: read returns the default values, so value() must succeed here.
TEST(RuntimeSettings, MissingFileGivesDefaults) {
    TempDir dir;
    RuntimeSettings settings = read_runtime_settings(dir.path()).value();
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(settings.port, 11435);
    EXPECT_EQ(settings.token, std::nullopt);
    EXPECT_EQ(settings.model_id, std::nullopt);
    EXPECT_EQ(settings.idle_minutes, 10u);
    EXPECT_EQ(settings.max_concurrent, 8u);
}

TEST(RuntimeSettings, WrittenExactlyAndPrivately) {
    TempDir dir;
    // Only enabled and token are set, so the expected text shows the defaults for the other
    // fields, with modelId written as null.
    RuntimeSettings settings;
    settings.enabled = true;
    settings.token = "qm-local-0123456789abcdef0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(write_runtime_settings(dir.path(), settings).has_value());
    // The whole text is compared: two-space indent, fields in this fixed order, and no line feed
    // after the closing brace.
    EXPECT_EQ(read_file(dir / "runtime-server.json"),
              "{\n"
              "  \"enabled\": true,\n"
              "  \"port\": 11435,\n"
              "  \"token\": \"qm-local-0123456789abcdef0123456789abcdef0123456789abcdef\",\n"
              "  \"modelId\": null,\n"
              "  \"idleMinutes\": 10,\n"
              "  \"maxConcurrent\": 8\n"
              "}");
    struct stat st{};
    ASSERT_EQ(::stat((dir / "runtime-server.json").c_str(), &st), 0);
    // Only the permission bits are compared; 0600 allows the owner to read and write and gives
    // group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = read_runtime_settings(dir.path()).value();
    EXPECT_TRUE(again.enabled);
    EXPECT_EQ(again.token, settings.token);
}

TEST(RuntimeSettings, ReadingRules) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Accepted: ports 0 and 65535, unknown keys with nested values, and whitespace around the
    // object. Rejected: ports outside 0..65535, numbers with a fraction part even when whole,
    // strings or numbers of the wrong type, idleMinutes of 2^32, duplicate keys, trailing text, a
    // non-object, and empty text.
    const Case cases[] = {
        {R"({"maxConcurrent":3,"port":0,"modelId":"m","enabled":true,"token":null,"idleMinutes":0})", true},
        {R"({"port":65535,"extra":[1,2,{"x":null}]})", true},
        {"  {}  \n", true},
        {R"({"port":65536})", false},
        {R"({"port":-1})", false},
        {R"({"port":11435.0})", false},
        {R"({"port":"11435"})", false},
        {R"({"enabled":1})", false},
        {R"({"token":7})", false},
        {R"({"idleMinutes":4294967296})", false},
        {R"({"port":1,"port":2})", false},
        {R"({} x)", false},
        {R"([])", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(runtime_settings_from_text(c.text).has_value(), c.valid) << c.text;
    // The first case sets every field, so checking it shows each key is read, and that zero is
    // kept for port and idleMinutes.
    auto parsed = runtime_settings_from_text(cases[0].text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->port, 0);
    EXPECT_EQ(parsed->model_id, "m");
    EXPECT_EQ(parsed->max_concurrent, 3u);
    EXPECT_EQ(parsed->idle_minutes, 0u);

    TempDir dir;
    // Text that fails to parse, here a duplicate port, still reads as the defaults rather than an
    // error, so enabled stays false.
    write_file(dir / "runtime-server.json", R"({"enabled":true,"port":1,"port":2})");
    EXPECT_FALSE(read_runtime_settings(dir.path()).value().enabled);
}

TEST(RuntimeSettings, AFileThatCannotBeReadIsAnErrorNotDefaults) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file)> prepare;
        std::string error;
    };
    const Case cases[] = {
        {"writable by others", [](const auto& f) { write_file(f, R"({"port":4321})", 0666); },
         std::string(kNotPrivateText)},
        {"owned by another user",
         [](const auto& f) {
             write_file(f, R"({"port":4321})");
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         },
         std::string(kNotPrivateText)},
        {"a folder", [](const auto& f) { std::filesystem::create_directory(f); }, std::string(kNotRegularText)},
    };
    // Each case gets its own folder so a file or directory left by one case cannot affect the
    // next.
    for (const auto& c : cases) {
        TempDir dir;
        c.prepare(dir / "runtime-server.json");
        auto read = read_runtime_settings(dir.path());
        ASSERT_FALSE(read.has_value()) << c.name;
        // The exact message is compared, so the not-private and not-regular cases must report
        // different constants.
        EXPECT_EQ(read.error().message, c.error) << c.name;
    }
}

}  // namespace
}  // namespace norl
