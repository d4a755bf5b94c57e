#pragma once
// Folder entries looked at and changed by name: what an entry is without
// following links, folders, canonical paths, create-only hard links and
// replacing renames.
#include <filesystem>

#include "core/result.h"

namespace norl {

enum class EntryKind { directory, symlink, other };

// What the entry itself is (a final symbolic link is not followed). A
// missing entry fails with sys_errno ENOENT.
Result<EntryKind> entry_kind(const std::filesystem::path& path);

// Creates one folder (mode 0700); an existing name fails with sys_errno
// EEXIST.
Result<void> make_dir(const std::filesystem::path& path);

// Creates the folder with its missing parents (mode 0700); an existing
// folder, or a link to one, is fine.
Result<void> make_dirs(const std::filesystem::path& path);

// The absolute path with every link resolved; the path must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Gives the existing file a second name; never replaces what `to` names
// (an existing name fails with sys_errno EEXIST).
Result<void> link_new_name(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a file over the target in one step, replacing it.
Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace norl
