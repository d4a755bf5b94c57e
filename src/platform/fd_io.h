#pragma once
// Plain reads, writes and facts on open descriptors, for code that reads
// files in pieces (model headers, the disk-speed probe).
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace norl {

struct FileFacts {
    bool regular = false;
    bool directory = false;
    std::uint64_t size = 0;
    // Which file this is and which state of it: equal facts from a path and
    // from an open descriptor mean the path still names that file, unchanged.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;

    bool operator==(const FileFacts&) const = default;
};
Result<FileFacts> file_facts(int fd);

// When the open file was created and when its metadata last changed, in
// nanoseconds since 1970. born_ns is 0 where the file system keeps no
// creation time.
struct FileTimes {
    std::int64_t born_ns = 0;
    std::int64_t changed_ns = 0;
};
Result<FileTimes> file_times(int fd);
// Follows symbolic links; a missing path is an error with ENOENT.
Result<FileFacts> path_facts(const std::filesystem::path& path);
// The path itself: a symbolic link is neither regular nor a directory.
Result<FileFacts> link_facts(const std::filesystem::path& path);

// One read of at most `size` bytes at `offset`; 0 at the end of the file.
Result<std::size_t> read_at(int fd, std::uint64_t offset, char* buffer, std::size_t size);

// Opens an existing file for reading, following symbolic links.
Result<UniqueFd> open_for_reading(const std::filesystem::path& path);

// Creates a new file for writing; an existing name (even a dangling symbolic
// link) fails with sys_errno EEXIST.
Result<UniqueFd> create_new_for_writing(const std::filesystem::path& path);

// Creates the file, or empties an existing one, for writing.
Result<UniqueFd> create_for_writing(const std::filesystem::path& path);
Result<void> flush_to_disk(int fd);

// Opens for reading past the system's page cache (O_DIRECT: offsets, sizes
// and the buffer must be aligned to 4096 bytes), or the normal way where the
// file system refuses that.
Result<UniqueFd> open_uncached_for_reading(const std::filesystem::path& path);

Result<void> remove_file(const std::filesystem::path& path);

}  // namespace norl
