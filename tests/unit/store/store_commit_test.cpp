/*
 * Tests commit_download_to_store, which copies a finished download into the shared
 * content-addressed store. The copy becomes a blob named by its digest, a manifest named by the
 * manifest's own digest, and a ref from artifact and revision to that manifest. The file also
 * tests the task helpers that lock a digest or fill a part file from a stored blob. Each test gets
 * a fresh root and a models folder holding tiny.gguf, and files_below lists what the store holds
 * so tests can compare whole trees. Cases cover repeats, refused inputs, links, damaged blobs,
 * interrupted commits, two processes at once, and the checks made on every read.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/digest.h"
#include "fresh_process.h"
#include "platform/file_lock.h"
#include "platform/private_files.h"
#include "store/manifest_store.h"
#include "store/model_manifest.h"
#include "store/store_commit.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

const std::string kWeights = "GGUF tiny weights";
const std::string kDigest = sha256_hex(kWeights);

// Every file below the folder, by its path relative to it.
std::set<std::string> files_below(const fs::path& folder) {
    std::set<std::string> files;
    // A store never made counts as empty; the recursive iterator would throw on a missing folder.
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) files.insert(fs::relative(entry.path(), folder).string());
    }
    return files;
}

// The blob for a digest starting with ab sits at sha256/ab/ followed by the full digest, below the
// blobs folder.
std::string blob_name(const std::string& digest) { return "sha256/" + digest.substr(0, 2) + "/" + digest; }

struct StoreFixture : ::testing::Test {
    TempDir dir;
    // The shared-store/v1 tail matches store_root_in's layout, so the link test can place a link
    // at shared-store.
    fs::path root = dir / "shared-store/v1";
    fs::path models = dir / "models";

    void SetUp() override {
        fs::create_directories(models);
        write_file(models / "tiny.gguf", kWeights);
    }

    // Any file name other than tiny.gguf gets a copy of the same weights, so the commit's outcome
    // turns only on the name, digest and artifact passed.
    StoreCommit commit_of(std::string file_name, std::optional<std::string> digest = kDigest,
                          std::string artifact = "org/tiny") {
        if (file_name != "tiny.gguf" && !fs::exists(models / file_name)) write_file(models / file_name, kWeights);
        return StoreCommit{root, std::move(artifact), file_name, models / file_name, std::move(digest)};
    }

    // check_store_root makes the root when it is missing and returns its canonical path, which the
    // store's own paths are built from.
    fs::path canonical_root() { return *check_store_root(root); }

    std::string ref_text(const std::string& artifact, const std::string& revision) {
        return read_file(model_ref_path(canonical_root(), artifact, revision));
    }
};

// The digest is passed in upper case, yet the blob, manifest and ref all use the lowercase form.
// The revision is sha256- followed by the digest, and the runtime id is the one shown in the
// expected manifest.
TEST_F(StoreFixture, CommitStoresBlobManifestAndRef) {
    std::string upper = kDigest;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    commit_download_to_store(commit_of("tiny.gguf", upper));

    fs::path r = canonical_root();
    EXPECT_EQ(files_below(r / "blobs"), std::set<std::string>{blob_name(kDigest)});
    EXPECT_EQ(read_file(r / "blobs" / blob_name(kDigest)), kWeights);
    EXPECT_EQ(read_file(models / "tiny.gguf"), kWeights);  // the download stays where it is

    ModelManifest expected{std::string(kManifestSchema), "org/tiny", "sha256-" + kDigest,
                           {ManifestFile{"tiny.gguf", kDigest, kWeights.size()}}, "llama.cpp"};
    std::string manifest_digest_text = manifest_digest(expected);
    EXPECT_EQ(files_below(r / "manifests"), std::set<std::string>{manifest_digest_text + ".json"});
    EXPECT_EQ(read_file(r / "manifests" / (manifest_digest_text + ".json")), model_manifest_to_json(expected));

    auto ref = model_ref_from_json(ref_text("org/tiny", "sha256-" + kDigest));
    ASSERT_TRUE(ref) << ref.error().message;
    EXPECT_EQ(ref->schema_version, kModelRefSchema);
    EXPECT_EQ(ref->manifest_digest, manifest_digest_text);
    // updatedAt must be a decimal number string greater than zero.
    EXPECT_GT(std::stoull(ref->updated_at), 0u);

    // Nothing is left under a temporary name; the staging folder stays empty.
    for (const auto& file : files_below(r)) EXPECT_FALSE(file.ends_with(".partial")) << file;
    // After a commit, the staging folder for the digest exists but holds nothing.
    EXPECT_TRUE(fs::is_empty(partials_path(r, kDigest)));
}

// Because the blob and manifest are named by content, a second commit leaves one of each. It
// rewrites the ref with the same manifest digest and an updatedAt no earlier than before; both
// commits can fall in the same time unit, hence GE.
TEST_F(StoreFixture, CommittingTwiceKeepsOneBlobAndManifestAndRewritesTheRef) {
    commit_download_to_store(commit_of("tiny.gguf"));
    fs::path r = canonical_root();
    auto first_ref = model_ref_from_json(ref_text("org/tiny", "sha256-" + kDigest));
    auto blobs = files_below(r / "blobs");
    auto manifests = files_below(r / "manifests");

    commit_download_to_store(commit_of("tiny.gguf"));
    EXPECT_EQ(files_below(r / "blobs"), blobs);
    EXPECT_EQ(files_below(r / "manifests"), manifests);
    EXPECT_EQ(files_below(r / "refs").size(), 1u);
    auto second_ref = model_ref_from_json(ref_text("org/tiny", "sha256-" + kDigest));
    EXPECT_GE(std::stoull(second_ref->updated_at), std::stoull(first_ref->updated_at));
    EXPECT_EQ(second_ref->manifest_digest, first_ref->manifest_digest);
}

// Each case uses a fresh root. The extension check ignores case, names not ending in .gguf are
// skipped, and the digest must be bare hex that the file actually has. A refused case leaves no
// blob, manifest or ref, and no case leaves anything under partials.
TEST_F(StoreFixture, OnlyGgufFilesWithANormalDigestEnterTheStore) {
    struct Case {
        std::string file_name;
        std::optional<std::string> digest;
        bool stored;
    } cases[] = {
        {"model.GGUF", kDigest, true},
        {"model.bin", kDigest, false},
        {"tiny.gguf", "sha256:" + kDigest, false},
        {"tiny.gguf", std::nullopt, false},
        {"tiny.gguf", sha256_hex("other content"), false},  // a digest the file does not have
    };
    for (const auto& c : cases) {
        TempDir fresh;
        // commit_of and canonical_root both read the fixture member root, so reassigning it
        // redirects both.
        root = fresh / "store";
        commit_download_to_store(commit_of(c.file_name, c.digest));
        fs::path r = canonical_root();
        EXPECT_EQ(files_below(r / "manifests").size(), c.stored ? 1u : 0u) << c.file_name;
        EXPECT_EQ(files_below(r / "refs").size(), c.stored ? 1u : 0u) << c.file_name;
        EXPECT_EQ(files_below(r / "blobs").size(), c.stored ? 1u : 0u) << c.file_name;
        EXPECT_TRUE(files_below(r / "partials").empty()) << c.file_name;
    }
}

// A download that is a symlink is skipped even though its target holds matching content, so no
// blob is made.
TEST_F(StoreFixture, ALinkedDownloadIsNotCommitted) {
    fs::create_symlink(models / "tiny.gguf", models / "linked.gguf");
    commit_download_to_store(StoreCommit{root, "org/tiny", "linked.gguf", models / "linked.gguf", kDigest});
    EXPECT_TRUE(files_below(canonical_root() / "blobs").empty());
}

// A link planted at the store's folder would carry every write to its
// target, and every read from it.
TEST_F(StoreFixture, AStoreFolderThatIsALinkIsNeverUsed) {
    // A real store is filled outside first, and then shared-store is made a link to it. The later
    // commit, lock and copy through root must all fail and change nothing there.
    fs::path outside = dir / "outside";
    StoreCommit elsewhere = commit_of("tiny.gguf");
    // store_root_in gives the same shared-store/v1 tail that root has, so the link below leads
    // root exactly onto the filled store.
    elsewhere.root = store_root_in(outside);
    commit_download_to_store(elsewhere);
    const std::set<std::string> stored = files_below(outside);
    ASSERT_FALSE(stored.empty());
    fs::create_symlink(outside / "shared-store", dir / "shared-store");

    commit_download_to_store(commit_of("other.gguf", kDigest, "org/other"));
    EXPECT_FALSE(lock_shared_blob_task(root, kDigest));
    EXPECT_FALSE(copy_shared_blob_task(root, kDigest, models / "copy.gguf.part"));
    EXPECT_EQ(files_below(outside), stored);
    EXPECT_FALSE(fs::exists(models / "copy.gguf.part"));
}

// A blob already at the digest's path with other content is left as it is. Because that blob
// cannot be verified, no manifest or ref is written either.
TEST_F(StoreFixture, AWrongBlobInPlaceIsNeverReplaced) {
    fs::path blob = *blob_path(canonical_root(), kDigest);
    fs::create_directories(blob.parent_path());
    write_file(blob, "damaged");
    commit_download_to_store(commit_of("tiny.gguf"));
    EXPECT_EQ(read_file(blob), "damaged");
    EXPECT_TRUE(files_below(canonical_root() / "manifests").empty());
    EXPECT_TRUE(files_below(canonical_root() / "refs").empty());
}

// A file the store does not take is no failure; a store that fails is said
// once on standard error, however often it fails the same way.
TEST_F(StoreFixture, OnlyAFailureOfTheStoreItselfIsSaidAndOnlyOnce) {
    ::testing::internal::CaptureStderr();
    commit_download_to_store(commit_of("model.bin"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    fs::path blob = *blob_path(canonical_root(), kDigest);
    fs::create_directories(blob.parent_path());
    write_file(blob, "damaged");
    ::testing::internal::CaptureStderr();
    commit_download_to_store(commit_of("tiny.gguf"));
    commit_download_to_store(commit_of("tiny.gguf"));
    // The single line names the root, the file name, the hash found on disk and the hash expected.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "The model store at " + root.string() +
                                                            " could not take tiny.gguf: the content hashes to " +
                                                            sha256_hex("damaged") + ", not " + kDigest + "\n");
}

// What a commit killed between its steps leaves behind (a temporary file
// in the staging folder, a blob without its manifest) is finished by the
// next commit, and no reader ever sees a manifest without its blob.
TEST_F(StoreFixture, ACommitCutShortIsFinishedByTheNext) {
    // This simulates the killed commit: a temporary file holding the first five bytes is left in
    // the staging folder.
    fs::path r = canonical_root();
    auto temp = unique_temp_path(partials_path(r, kDigest) / "blob");
    ASSERT_TRUE(temp);
    ASSERT_TRUE(write_all(temp->file.get(), kWeights.substr(0, 5)));
    temp->temp.moved();  // the killed writer never deleted it

    ModelManifest manifest{std::string(kManifestSchema), "org/tiny", "sha256-" + kDigest,
                           {ManifestFile{"tiny.gguf", kDigest, kWeights.size()}}, "llama.cpp"};
    // A manifest cannot be written while its blob is absent, so write_manifest itself enforces the
    // order of blob, then manifest, then ref.
    auto unwritten = write_manifest(r, manifest);
    ASSERT_FALSE(unwritten) << *unwritten;
    EXPECT_EQ(unwritten.error().kind, StoreErrorKind::invalid);  // no blob yet
    EXPECT_TRUE(files_below(r / "manifests").empty());

    // The next commit must finish despite the leftover temporary file.
    commit_download_to_store(commit_of("tiny.gguf"));
    EXPECT_EQ(files_below(r / "manifests").size(), 1u);
    EXPECT_EQ(files_below(r / "refs").size(), 1u);

    // A blob whose manifest was never written: the next commit writes only
    // the manifest and the ref.
    TempDir second;
    // root is pointed at a second fresh folder, so canonical_root makes a new, empty store there.
    root = second / "store";
    fs::path r2 = canonical_root();
    fs::path blob = *blob_path(r2, kDigest);
    fs::create_directories(blob.parent_path());
    write_file(blob, kWeights);
    commit_download_to_store(commit_of("tiny.gguf"));
    EXPECT_EQ(files_below(r2 / "manifests").size(), 1u);
    EXPECT_EQ(files_below(r2 / "refs").size(), 1u);
    EXPECT_FALSE(fs::exists(partials_path(r2, kDigest)));  // no import was needed
}

// Two forked children commit the same content under different artifacts at once. Both must exit 0,
// and the store must end with one blob, two manifests, two refs, no temporary file, and each ref
// leading to a manifest that reads back.
TEST_F(StoreFixture, CommitsFromTwoProcessesAtOnceEndWhole) {
    write_file(models / "copy.gguf", kWeights);
    auto commit_in_child = [&](std::string artifact, std::string file) {
        pid_t pid = ::fork();
        // The child ends with _exit instead of returning. Otherwise it would carry on with the
        // test and tear down its copy of the fixture, including the shared temporary folder.
        if (pid == 0) {
            commit_download_to_store(StoreCommit{root, artifact, file, models / file, kDigest});
            ::_exit(0);
        }
        return pid;
    };
    pid_t first = commit_in_child("org/one", "tiny.gguf");
    pid_t second = commit_in_child("org/two", "copy.gguf");
    for (pid_t pid : {first, second}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    fs::path r = canonical_root();
    EXPECT_EQ(files_below(r / "blobs"), std::set<std::string>{blob_name(kDigest)});
    // There are two manifests because artifactId is part of the hashed text, while the blob
    // content is shared.
    EXPECT_EQ(files_below(r / "manifests").size(), 2u);
    EXPECT_EQ(files_below(r / "refs").size(), 2u);
    for (const auto& file : files_below(r)) EXPECT_FALSE(file.ends_with(".partial")) << file;
    for (const char* artifact : {"org/one", "org/two"}) {
        auto ref = model_ref_from_json(ref_text(artifact, "sha256-" + kDigest));
        ASSERT_TRUE(ref) << artifact;
        EXPECT_TRUE(read_model_manifest(r, ref->manifest_digest)) << artifact;
    }
}

// Reads re-check what is on disk every time. A ref is refused when its manifest belongs to another
// artifact, a manifest whose bytes no longer hash to its name is refused, and a manifest whose
// blob changed fails with digest_mismatch.
TEST_F(StoreFixture, StoredRecordsAreCheckedOnEveryRead) {
    commit_download_to_store(commit_of("tiny.gguf"));
    fs::path r = canonical_root();
    // Manifest files are named by a 64-character hex digest plus .json, so the first 64 characters
    // are the digest.
    std::string digest = files_below(r / "manifests").begin()->substr(0, 64);
    ASSERT_TRUE(read_model_manifest(r, digest));

    // A ref must name the artifact and revision its manifest belongs to.
    auto foreign_ref = write_model_ref(r, "org/other", "sha256-" + kDigest, digest);
    ASSERT_FALSE(foreign_ref) << *foreign_ref;
    EXPECT_EQ(foreign_ref.error().kind, StoreErrorKind::invalid);

    // A reformatted manifest no longer matches its name.
    fs::path manifest_file = r / "manifests" / (digest + ".json");
    std::string text = read_file(manifest_file);
    // One appended newline is enough to break the match, because the name is the digest of the
    // exact bytes.
    write_file(manifest_file, text + "\n");
    auto reformatted = read_model_manifest(r, digest);
    ASSERT_FALSE(reformatted);
    EXPECT_EQ(reformatted.error().kind, StoreErrorKind::invalid);
    // The exact text is restored so that the next check fails only because of the blob.
    write_file(manifest_file, text);

    // A blob that changed makes its manifest unreadable.
    write_file(*blob_path(r, kDigest), "changed weights!!");
    auto mismatched = read_model_manifest(r, digest);
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().kind, StoreErrorKind::digest_mismatch);
}

// copy_shared_blob_task fills a part file from the stored blob and returns its path. It fails
// without a digest or with nothing stored, and leaves no file when it fails.
TEST_F(StoreFixture, PartFilesAreFilledFromTheStoredBlob) {
    fs::path part = models / "next.gguf.part";
    EXPECT_FALSE(copy_shared_blob_task(root, kDigest, part));  // nothing stored yet
    EXPECT_FALSE(fs::exists(part));

    commit_download_to_store(commit_of("tiny.gguf"));
    EXPECT_FALSE(copy_shared_blob_task(root, std::nullopt, part));
    EXPECT_EQ(copy_shared_blob_task(root, kDigest, part), part);
    EXPECT_EQ(read_file(part), kWeights);
    // Only the part file was added; the copy leaves no temporary file in models.
    EXPECT_EQ(files_below(models), (std::set<std::string>{"next.gguf.part", "tiny.gguf"}));

    // A part file already there counts only when it holds the content.
    EXPECT_EQ(copy_shared_blob_task(root, kDigest, part), part);
    write_file(part, "partial");
    EXPECT_FALSE(copy_shared_blob_task(root, kDigest, part));
    EXPECT_EQ(read_file(part), "partial");

    fs::remove(part);
    // A link at the part path fails even though it leads to a file with the right content.
    fs::create_symlink(models / "tiny.gguf", part);
    EXPECT_FALSE(copy_shared_blob_task(root, kDigest, part));
}

// lock_shared_blob_task needs both a root and a bare digest, and surrounding whitespace is
// trimmed. While the returned value is held, no other process can take the lock file named by
// store_name_hash of the digest under locks; resetting it frees the lock.
TEST_F(StoreFixture, AJobHoldsTheLockOfItsDigestAgainstOtherProcesses) {
    EXPECT_FALSE(lock_shared_blob_task(std::nullopt, kDigest));
    EXPECT_FALSE(lock_shared_blob_task(root, std::nullopt));
    EXPECT_FALSE(lock_shared_blob_task(root, "sha256:" + kDigest));

    auto held = lock_shared_blob_task(root, " " + kDigest + " ");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->first, canonical_root());
    fs::path lock_file = held->first / "locks" / (store_name_hash(kDigest) + ".lock");
    auto taken_elsewhere = [&] {
        // The check runs in a fresh process so that exclusion between processes is what gets
        // tested. The child exits 0 only if it took the lock at once.
        return testing::in_fresh_process({}, [&] {
            auto file = open_lock_file(lock_file);
            return file && lock_exclusive_now(file->get()) ? 0 : 1;
        });
    };
    EXPECT_EQ(taken_elsewhere(), 1);
    held.reset();
    EXPECT_EQ(taken_elsewhere(), 0);
}

}  // namespace
}  // namespace norl
