#pragma once
// Whole-file reads and exclusive creation for files outside the private-file
// rules (files the desktop application writes, and copies of them).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace norl {

// Reads a descriptor to its end; more than max_bytes bytes fail.
Result<std::string> read_to_end(int fd, std::size_t max_bytes);

enum class Links { follow, refuse };

// The whole content of a regular file of at most max_bytes bytes (a larger
// one fails with sys_errno EFBIG). With Links::refuse a symbolic link at the
// path is an error. A missing file fails with sys_errno ENOENT.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                    Links links = Links::follow);

// Creates a new file (mode 0600, never over an existing name, never through a
// symbolic link), writes all bytes and flushes them to disk. An existing name
// fails with sys_errno EEXIST. A failure after the create leaves the partly
// written file in place.
Result<void> create_new_file(const std::filesystem::path& path, std::string_view bytes);

// Where the bytes of a damaged file are kept: its name with ".bad" added.
std::filesystem::path bad_copy_path(const std::filesystem::path& path);

// Keeps the bytes of a file that could not be read in a new file beside it,
// at bad_copy_path, before the file is written over. An
// existing copy counts only when it is a plain file holding exactly these
// bytes. False when no such copy exists afterwards.
bool keep_bad_copy(const std::filesystem::path& path, std::string_view bytes);

// Renames whatever is at `path` (a file, a symbolic link, a folder) to
// `to`, never over something already there. A link is moved as it is, never
// followed.
Result<void> move_aside(const std::filesystem::path& path, const std::filesystem::path& to);

}  // namespace norl
