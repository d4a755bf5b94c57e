/*
 * Tests hash_open_file, which hashes all of an open descriptor's contents with SHA-256 in 1 MiB
 * pieces. It calls the optional progress callback after each piece with the bytes done and the
 * total, and returns the digest and the byte count. It reads the whole file whatever the
 * descriptor's current position.
 */
#include <gtest/gtest.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "core/digest.h"
#include "platform/unique_fd.h"
#include "store/file_hash.h"
#include "temp_dir.h"

namespace norl {
namespace {

TEST(HashOpenFile, WholeFileInPiecesWithProgress) {
    testing::TempDir dir;
    // 5 * 2^19 + 7 = 2621447 bytes, which is two full 1 MiB pieces and a last piece of 524295
    // bytes.
    std::string content(5 * (1 << 19) + 7, '\0');  // two and a half pieces
    // The bytes vary by position, so reading the pieces out of order or skipping one would change
    // the digest.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    testing::write_file(dir / "model.gguf", content);
    UniqueFd fd(::open((dir / "model.gguf").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());

    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    auto hashed = hash_open_file(fd.get(), [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); });
    ASSERT_TRUE(hashed) << hashed.error().message;
    EXPECT_EQ(hashed->sha256, sha256_hex(content));
    EXPECT_EQ(hashed->bytes, content.size());
    // Progress reaches 1048576, then 2097152, then the full 2621447, and each call carries the
    // same total.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {1 << 20, content.size()}, {2 << 20, content.size()}, {content.size(), content.size()}};
    EXPECT_EQ(calls, expected);

    // Hashing again gives the same digest: the routine does not depend on the file position.
    EXPECT_EQ(hash_open_file(fd.get())->sha256, hashed->sha256);
}

}  // namespace
}  // namespace norl
