/*
 * Hashes an open file by reading it at increasing offsets and feeding each piece to SHA-256,
 * reporting progress after each piece.
 */
#include "store/file_hash.h"

#include <vector>

#include "core/digest.h"
#include "platform/fd_io.h"

namespace norl {

Result<FileHash> hash_open_file(int fd, const HashProgress& progress) {
    constexpr std::size_t kPiece = 1 << 20;
    const FileFacts facts = TRY(file_facts(fd));
    std::vector<char> buffer(kPiece);
    Sha256 sha;
    std::uint64_t hashed = 0;
    for (;;) {
        // Each read asks for the bytes at offset `hashed`, so the hash always starts at byte 0; a
        // read of 0 bytes ends it.
        const std::size_t got = TRY(read_at(fd, hashed, buffer.data(), buffer.size()));
        if (got == 0) break;
        sha.update(std::string_view(buffer.data(), got));
        hashed += got;
        // `total` is the size at the start, so a file that grows while it is hashed can report
        // more hashed than total.
        if (progress) progress(hashed, facts.size);
    }
    // The byte count is what was actually hashed, which may differ from the size taken at the
    // start.
    return FileHash{sha.finish_hex(), hashed};
}

}  // namespace norl
