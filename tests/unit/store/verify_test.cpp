/*
 * Tests the store's file verification: turning a sha256 digest string into one normal form,
 * stamping a file's size, modification time and identity, and hashing an open file while recording
 * the result in an optional cache folder. Each test opens a file read-only and passes its
 * descriptor to file_stamp or hash_unchanged_file. A second descriptor opened for writing
 * back-dates the file or changes it partway through hashing. Cache checks compare the folder's
 * contents with the name and JSON built by the code under test.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "core/digest.h"
#include "core/json.h"
#include "platform/unique_fd.h"
#include "store/verify.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// EXPECT_TRUE records a failure but still returns the invalid descriptor, so the calling test goes
// on and fails at its own assertions.
UniqueFd open_for_reading(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path;
    return fd;
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    // Keeps only file names, not full paths, so results compare directly with bare names like
    // "<digest>.json".
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename());
    return files;
}

TEST(StripSha256Prefix, NormalFormOrNone) {
    const std::string digits = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
    const std::string lower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // Hex digits in either case, a "sha256:" prefix in either case, and white space around the
    // digest, including non-ASCII spaces, all give the 64 lowercase digits. Wrong length, a
    // non-hex digit, a doubled prefix, a space before the colon, or no digits give nullopt.
    const std::vector<Case> cases = {
        {lower, lower},
        {"  SHA256:" + digits + " \n", lower},
        {"sha256:" + lower, lower},
        {"\u3000" + lower + "\u00a0", lower},  // Unicode white space around it
        {lower.substr(1), std::nullopt},      // 63 digits
        {lower + "0", std::nullopt},
        {"sha256:sha256:" + lower, std::nullopt},
        {"sha256 :" + lower, std::nullopt},
        {lower.substr(1) + "g", std::nullopt},
        {"", std::nullopt},
        {"sha256:", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_sha256_prefix(c.in), c.out) << c.in;
}

TEST(FileStamp, NamesTheFileStateAndWritesItsFixedShape) {
    TempDir dir;
    write_file(dir / "model.gguf", "twelve bytes");
    UniqueFd fd = open_for_reading(dir / "model.gguf");
    auto stamp = file_stamp(fd.get());
    ASSERT_TRUE(stamp) << stamp.error().message;
    EXPECT_EQ(stamp->size, 12u);

    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    // The time is a decimal string of nanoseconds: tv_sec 2 and tv_nsec 5 give "2000000005".
    EXPECT_EQ(stamp->mtime_ns, std::to_string(std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec));
    // Device, inode high and low, creation time high and low, change time.
    std::vector<std::string> parts;
    std::stringstream identity(stamp->identity);
    for (std::string part; std::getline(identity, part, ':');) parts.push_back(part);
    ASSERT_EQ(parts.size(), 6u) << stamp->identity;
    EXPECT_EQ(parts[0], std::to_string(st.st_dev));
    // The inode is stored as two 32-bit halves, so shifting the high part left by 32 and OR-ing in
    // the low part must rebuild st_ino.
    EXPECT_EQ((std::stoull(parts[1]) << 32) | std::stoull(parts[2]), st.st_ino);
    EXPECT_EQ(parts[5], std::to_string(std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec));

    EXPECT_EQ(file_stamp_to_json(*stamp), "{\"size\":12,\"mtime_ns\":\"" + stamp->mtime_ns + "\",\"identity\":\"" +
                                              stamp->identity + "\"}");
    EXPECT_EQ(verified_entry_to_json({*stamp, "ab"}),
              "{\"stamp\":" + file_stamp_to_json(*stamp) + ",\"sha256\":\"ab\"}");

    // A file whose last write lies before 1970 has no stamp.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {-86400, 0}};
    // Sets only the modification time (UTIME_OMIT keeps the access time) to one day before the
    // epoch, through a new write descriptor. The next fstat on fd sees the change because both
    // descriptors refer to the same file.
    ASSERT_EQ(::futimens(::open((dir / "model.gguf").c_str(), O_WRONLY | O_CLOEXEC), times), 0);
    EXPECT_FALSE(file_stamp(fd.get()));
}

TEST(HashUnchangedFile, RecordsEachFileStateOnceInTheCacheFolder) {
    TempDir dir;
    // 3 << 20 is 3,145,728 bytes.
    const std::string content(3 << 20, 'q');
    write_file(dir / "model.gguf", content);
    const fs::path cache = dir / "verified-files";
    UniqueFd fd = open_for_reading(dir / "model.gguf");

    // Without a cache folder nothing is written anywhere.
    auto hashed = hash_unchanged_file(fd.get(), std::nullopt);
    ASSERT_TRUE(hashed) << hashed.error().message;
    EXPECT_EQ(hashed->sha256, sha256_hex(content));
    EXPECT_EQ(hashed->bytes, content.size());
    EXPECT_FALSE(fs::exists(cache));

    // Twice the same state: one entry, named by the digest of its stamp.
    ASSERT_TRUE(hash_unchanged_file(fd.get(), cache));
    ASSERT_TRUE(hash_unchanged_file(fd.get(), cache));
    const FileStamp stamp = *file_stamp(fd.get());
    const std::string name = sha256_hex(file_stamp_to_json(stamp)) + ".json";
    EXPECT_EQ(files_in(cache), std::vector<fs::path>{name});
    EXPECT_EQ(read_file(cache / name), verified_entry_to_json({stamp, sha256_hex(content)}));
    // The cache folder must be created with owner-only permissions, with nothing for group or
    // others.
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(HashUnchangedFile, FailsWhenTheFileChangesWhileItIsRead) {
    TempDir dir;
    // 2 << 20 is 2,097,152 bytes.
    write_file(dir / "model.gguf", std::string(2 << 20, 'q'));
    UniqueFd fd = open_for_reading(dir / "model.gguf");
    struct Change {
        const char* what;
        std::function<void(int)> apply;
    };
    const std::vector<Change> changes = {
        {"content appended", [](int file) { ASSERT_EQ(::write(file, "more", 4), 4); }},
        {"attributes changed", [](int file) { ASSERT_EQ(::fchmod(file, 0640), 0); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        // O_APPEND makes the "more" write land past the old end, so the file's size grows.
        UniqueFd writer(::open((dir / "model.gguf").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        bool changed = false;
        // std::exchange lets only the first progress callback apply the change, so the file
        // changes exactly once while it is being read.
        auto hashed = hash_unchanged_file(fd.get(), dir / "verified-files", [&](std::uint64_t, std::uint64_t) {
            if (!std::exchange(changed, true)) change.apply(writer.get());
        });
        ASSERT_FALSE(hashed);
        EXPECT_EQ(hashed.error().message, "file changed during verification");
        // A failed hash must not create the cache folder. Because the loop reuses the folder path,
        // the second case also checks that the first left nothing behind.
        EXPECT_FALSE(fs::exists(dir / "verified-files"));
    }
}

}  // namespace
}  // namespace norl
