/*
 * Tests the building blocks of the shared store's layout. These are: making and checking the root,
 * checking paths below it, naming blobs, refs, partials and locks, temporary files beside a
 * target, cross-process locks, and blob verification. outcome turns any StoreResult into a short
 * string naming its error kind, plus the message for I/O errors, so each case compares a single
 * string.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/digest.h"
#include "fresh_process.h"
#include "platform/file_lock.h"
#include "platform/process_info.h"
#include "shown.h"
#include "store/store_layout.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::shown;
using testing::TempDir;

// The switch covers each error kind with no default, and the final return handles a value outside
// those cases.
std::string outcome(const StoreResult<void>& result) {
    if (result) return "ok";
    switch (result.error().kind) {
        case StoreErrorKind::io: return "io: " + result.error().io.message;
        case StoreErrorKind::invalid_digest: return "invalid digest";
        case StoreErrorKind::digest_mismatch: return "digest mismatch";
        case StoreErrorKind::unsafe_path: return "unsafe path";
        case StoreErrorKind::invalid: return "invalid";
    }
    return "?";
}

// For a result with a value, the error is rewrapped as StoreResult<void> so one switch serves
// every type.
template <class T>
std::string outcome(const StoreResult<T>& result) {
    return result ? "ok" : outcome(StoreResult<void>(std::unexpected(result.error())));
}

// store_root_in only appends shared-store/v1. check_store_root creates the folders and returns the
// canonical path, and it refuses a root that is a symlink with an io error carrying that message.
TEST(StoreRoot, MadeWhenMissingAndRefusedWhenALink) {
    TempDir dir;
    EXPECT_EQ(store_root_in(dir / "data"), dir / "data/shared-store/v1");
    auto root = check_store_root(dir / "data/shared-store/v1");
    ASSERT_TRUE(root) << outcome(root);
    EXPECT_TRUE(fs::is_directory(*root));
    EXPECT_EQ(*root, fs::canonical(dir / "data/shared-store/v1"));

    fs::create_symlink(*root, dir / "linked");
    EXPECT_EQ(outcome(check_store_root(dir / "linked")), "io: store root is a symlink");
}

// A link planted at any of the store's own folders would carry every blob,
// manifest, ref and lock to its target: nothing is made through it.
TEST(StoreRoot, RefusedWhenAFolderBetweenTheDataDirectoryAndTheRootIsALink) {
    struct Case {
        const char* name;
        const char* link;     // below the data directory, pointing at `elsewhere`
        bool target_exists;   // the link's target is a folder, else it leads nowhere
    } cases[] = {
        {"the store folder", "shared-store", true},
        {"the store folder, leading nowhere", "shared-store", false},
        {"the root", "shared-store/v1", true},
        {"the root, leading nowhere", "shared-store/v1", false},
    };
    // Each case uses a fresh folder. The link sits at the store folder or at the root, and its
    // target either exists or does not; every case must fail before anything is made through it.
    for (const Case& c : cases) {
        TempDir dir;
        fs::create_directories((dir / "data" / c.link).parent_path());
        if (c.target_exists) fs::create_directories(dir / "elsewhere");
        fs::create_symlink(dir / "elsewhere", dir / "data" / c.link);
        EXPECT_EQ(outcome(check_store_root(store_root_in(dir / "data"))), "io: store root is a symlink") << c.name;
        // Nothing was made there.
        EXPECT_EQ(fs::exists(dir / "elsewhere"), c.target_exists) << c.name;
        EXPECT_TRUE(!c.target_exists || fs::is_empty(dir / "elsewhere")) << c.name;
    }
}

// check_path_in_store accepts the root, lexically clean paths below it through real folders, and
// paths whose tail is missing. It refuses dot and dot-dot segments, a trailing slash, anything
// outside the root including its parent, a component that is a file or a link, and anything
// reached through a link.
TEST(StorePaths, OnlyPlainNamesBelowTheRootWithoutLinks) {
    TempDir dir;
    fs::path root = *check_store_root(dir / "store");
    fs::create_directories(root / "blobs/sha256");
    testing::write_file(root / "manifests", "a file where a folder must be");
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", root / "refs");
    fs::create_directories(root / "inner");
    fs::create_symlink(root / "inner", root / "partials");

    struct Case {
        fs::path path;
        std::string expected;
    } cases[] = {
        {root, "ok"},
        {root / "blobs/sha256/ab", "ok"},
        {root / "missing/on/the/way", "ok"},  // the open that follows fails instead
        {root / "blobs/../blobs/sha256", "unsafe path"},
        {root / "blobs/./sha256", "unsafe path"},
        {root / "blobs/sha256/", "unsafe path"},
        {dir / "elsewhere/x", "unsafe path"},
        {root.parent_path(), "unsafe path"},
        {root / "manifests/x.json", "unsafe path"},
        {root / "refs/x.json", "unsafe path"},
        {root / "refs", "unsafe path"},
        {root / "partials/x", "unsafe path"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(check_path_in_store(root, c.path, false)), c.expected) << c.path;
    }
    // With create set to false, the check makes nothing, not even on the missing path.
    EXPECT_FALSE(fs::exists(root / "missing"));
}

// With create set to true, missing folders before the last name are made, but the last name itself
// is not, as the lock file shows. A link met on the way is still refused, and nothing is made at
// its target.
TEST(StorePaths, CreatesTheFoldersOnTheWayButNotTheLastName) {
    TempDir dir;
    fs::path root = *check_store_root(dir / "store");
    fs::path lock = root / "locks" / (store_name_hash("x") + ".lock");
    ASSERT_EQ(outcome(check_path_in_store(root, lock, true)), "ok");
    EXPECT_TRUE(fs::is_directory(root / "locks"));
    EXPECT_FALSE(fs::exists(lock));

    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", root / "blobs");
    // Sixty-four lowercase a characters form a well-formed digest, so blob_path succeeds and only
    // the link at blobs causes the refusal.
    auto blob = blob_path(root, std::string(64, 'a'));
    EXPECT_EQ(outcome(check_path_in_store(root, *blob, true)), "unsafe path");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// normalize_sha256_hex trims whitespace and lowercases, then needs exactly 64 hex digits. One
// digit too many, one too few, a prefix, a non-hex letter or an empty string fails. Refs hash both
// artifact and revision into names, and partials hash the digest again.
TEST(StoreNames, DigestsInTheirNormalFormAndHashedNames) {
    std::string digest = sha256_hex("model");
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    fs::path root = "/store";
    EXPECT_EQ(*blob_path(root, " " + upper + "\t\n"), root / "blobs/sha256" / digest.substr(0, 2) / digest);
    for (const std::string& bad : {digest + "a", digest.substr(1), "sha256:" + digest, digest.substr(1) + "g", std::string()}) {
        EXPECT_FALSE(normalize_sha256_hex(bad)) << bad;
        EXPECT_EQ(outcome(blob_path(root, bad)), "invalid digest") << bad;
    }
    EXPECT_EQ(model_ref_path(root, "a", "r"), root / "refs" / sha256_hex("a") / (sha256_hex("r") + ".json"));
    EXPECT_EQ(partials_path(root, digest), root / "partials" / sha256_hex(digest));
}

// unique_temp_path names the temporary file after the target, prefixed with a dot and followed by
// the process id, a counter and .partial, in the target's folder.
TEST(StoreTemps, NamedBesideTheTargetWithTheNextFreeCounter) {
    TempDir dir;
    fs::path target = dir / "sub/blob";
    auto first = unique_temp_path(target);
    ASSERT_TRUE(first) << first.error().message;
    std::string prefix = ".blob." + std::to_string(current_process_id()) + "-";
    std::string name = first->temp.path().filename().string();
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".partial")) << name;
    EXPECT_EQ(first->temp.path().parent_path(), dir / "sub");
    // If the first call gets counter n, the second gets n + 1.
    std::uint64_t n = std::stoull(name.substr(prefix.size()));

    auto second = unique_temp_path(target);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->temp.path().filename(), prefix + std::to_string(n + 1) + ".partial");

    // A leftover of an earlier run under the next name is passed over.
    testing::write_file(dir / "sub" / (prefix + std::to_string(n + 2) + ".partial"), "left over");
    auto third = unique_temp_path(target);
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ(third->temp.path().filename(), prefix + std::to_string(n + 3) + ".partial");
    EXPECT_EQ(testing::read_file(dir / "sub" / (prefix + std::to_string(n + 2) + ".partial")), "left over");

    // A bare name has no parent, and a path ending in a slash has no file name; each fails with
    // its own error.
    EXPECT_EQ(shown(unique_temp_path("blob")), "no parent");
    EXPECT_EQ(shown(unique_temp_path(dir / "sub/")), "no file name");
}

// write_store_temp writes the whole text beside the target and returns an owner that deletes the
// file when it goes out of scope. The folder is empty afterwards, so the target name itself was
// never created.
TEST(StoreTemps, WrittenWholeAndDeletedWhenDropped) {
    TempDir dir;
    fs::path path;
    {
        auto temp = write_store_temp(dir / "record.json", "{\"a\":1}");
        ASSERT_TRUE(temp) << temp.error().message;
        path = temp->path();
        EXPECT_EQ(testing::read_file(path), "{\"a\":1}");
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Whether another process could take the lock file's lock at once.
bool free_in_another_process(const fs::path& lock_file) {
    // The child exits 0 only if it takes the exclusive lock without waiting.
    return testing::in_fresh_process({}, [&] {
               auto file = open_lock_file(lock_file);
               return file && lock_exclusive_now(file->get()) ? 0 : 1;
           }) == 0;
}

// lock_store_name locks the file under locks named by store_name_hash of the name. The lock blocks
// other processes on that name only and ends when the lock object goes out of scope, while the
// file itself stays.
TEST(StoreLocks, ExcludeOtherProcessesUntilReleased) {
    TempDir dir;
    fs::path root = *check_store_root(dir / "store");
    fs::path lock_file = root / "locks" / (store_name_hash("store-transaction") + ".lock");
    {
        auto lock = lock_store_name(root, "store-transaction");
        ASSERT_TRUE(lock) << outcome(lock);
        EXPECT_TRUE(fs::exists(lock_file));
        EXPECT_FALSE(free_in_another_process(lock_file));
        EXPECT_TRUE(free_in_another_process(root / "locks" / (store_name_hash("other") + ".lock")));
    }
    EXPECT_TRUE(free_in_another_process(lock_file));
    EXPECT_TRUE(fs::exists(lock_file));  // lock files stay
}

// verify_blob fails with io when the blob is absent and checks the size only when one is given;
// weights is 7 bytes, so 7 passes and 8 gives invalid. A prefixed digest is an invalid digest, and
// changed content gives digest_mismatch carrying both the expected and the actual digest.
TEST(StoreBlobs, VerifiedByContentAndSize) {
    TempDir dir;
    fs::path root = *check_store_root(dir / "store");
    std::string digest = sha256_hex("weights");
    fs::path path = *blob_path(root, digest);
    EXPECT_EQ(outcome(verify_blob(root, digest, std::nullopt)).substr(0, 4), "io: ");

    fs::create_directories(path.parent_path());
    testing::write_file(path, "weights");
    EXPECT_EQ(*verify_blob(root, digest, std::nullopt), path);
    EXPECT_EQ(*verify_blob(root, digest, 7), path);
    EXPECT_EQ(outcome(verify_blob(root, digest, 8)), "invalid");
    EXPECT_EQ(outcome(verify_blob(root, "sha256:" + digest, 7)), "invalid digest");

    testing::write_file(path, "changed");
    auto changed = verify_blob(root, digest, std::nullopt);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, StoreErrorKind::digest_mismatch);
    EXPECT_EQ(changed.error().expected, digest);
    EXPECT_EQ(changed.error().actual, sha256_hex("changed"));
}

}  // namespace
}  // namespace norl
