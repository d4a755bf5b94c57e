#pragma once
// The one routine that hashes a file's content: downloads, store blobs and
// the runtime's check of a model before it loads all go through it.
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.h"

namespace norl {

struct FileHash {
    std::string sha256;  // 64 lowercase hexadecimal characters
    std::uint64_t bytes = 0;
};

// Called after each piece with (bytes hashed so far, file size at the start).
using HashProgress = std::function<void(std::uint64_t hashed, std::uint64_t total)>;

// Reads the open file from its start to its end in 1 MiB pieces. A read
// error ends the hash; the error is returned.
Result<FileHash> hash_open_file(int fd, const HashProgress& progress = {});

}  // namespace norl
