#pragma once
// The guard in front of the data directory. Folders and files are checked on
// the open descriptor (opened without following a final symbolic link), so
// the object checked is the object used:
//   - a symbolic link is never a data folder or data file;
//   - owner: the effective user; folders above the data directory may also
//     belong to root;
//   - no write bit for others, and none for the group unless the group is the
//     user's own private group (platform/private_group.h); a folder above the
//     data directory that has the sticky bit (such as the system temporary
//     folder) is exempt;
//   - a file opened for writing has exactly one link.
// A refusal also says on standard error which path failed and why.
// Folders are created 0700 and files 0600: they hold tokens.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace norl {

inline constexpr std::string_view kNotPrivateText = "data must be owned by you and not writable by other users";
inline constexpr std::string_view kDirIsLinkText = "data directory must not be a symlink";
inline constexpr std::string_view kNotRegularText = "expected a regular file";

// Whether the error is one of the refusals above: the folder or file is
// there, but it is not private.
bool is_private_refusal(const Error& error);

// Creates the folder and its missing parents, then checks it and every
// folder above it.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

struct PrivateOpen {
    bool write = false;   // read and write; created when missing, never truncated
    bool append = false;  // with write: every write goes to the end
};
Result<UniqueFd> open_private_file(const std::filesystem::path& path, PrivateOpen how = {});

// Reads a whole private file of at most max_bytes bytes; a larger one fails.
Result<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

// The name of a temporary file: prefix, 6 random letters or digits, suffix.
struct TempName {
    std::string_view prefix = ".qm-";
    std::string_view suffix = ".tmp";
};

// Replaces the target's content in one step: a hidden temporary file
// (".qm-XXXXXX.tmp" unless named otherwise) in the same folder is written,
// flushed and renamed over it. On failure the target is left as it was and
// no temporary file stays.
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes, TempName temp = {});

// Removes the temporary files of atomic_write (".qm-", 6 letters or digits,
// ".tmp") that a writer killed mid-write left in `dir`: regular files of
// ours with one link, last written more than `min_age` ago. Anything else
// under such a name (a link, a folder, another owner's file) is kept, and so
// is a younger file, which may belong to a write still under way. Best
// effort: what cannot be read or removed stays.
void remove_stale_temp_files(const std::filesystem::path& dir, std::chrono::seconds min_age);

// Writes all bytes to a descriptor, repeating short writes.
Result<void> write_all(int fd, std::string_view bytes);

// A path holding a NUL byte (possible in one read from JSON) must be refused
// before any system call, which would silently stop at that byte.
bool has_nul(const std::filesystem::path& path);

// An error from errno, with the system's own text.
Error errno_error(int error_number);

}  // namespace norl
