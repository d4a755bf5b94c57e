#pragma once
// A child process with mounts of its own: `unshare -Urm` gives it a user and
// a mount namespace, so no privilege is needed on the machine and the mounts
// go away with the process. Tests use it to fill a disk, and to keep files
// that even root cannot remove.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace norl::testing {

// `command`, run with a tmpfs of `size_bytes` (mode 0700, owned by the
// process) mounted on the existing folder `mount_point`.
Command with_private_tmpfs(const std::filesystem::path& mount_point, std::uint64_t size_bytes, const Command& command);

// `command`, run with each of the existing `paths` mounted on itself: the
// file can be read and written there, but removing or renaming it fails
// with EBUSY, for root too.
Command with_paths_mounted_on_themselves(const std::vector<std::filesystem::path>& paths, const Command& command);

// Why such commands cannot run here, or none when they can: they need
// unshare, a kernel that lets this user make the namespaces, and (for
// programs that refuse folders of unknown owners) root-owned folders that
// stay root-owned inside, which holds only when the test runs as root.
std::optional<std::string> private_mounts_unavailable();

// Writes a new file at `path` until its disk is full; false when the
// file cannot be made or a write fails otherwise.
bool fill_disk_with(const std::filesystem::path& path);

// Where this process finds `path` as the namespaced process `pid` sees it,
// its tmpfs included.
std::filesystem::path as_seen_by(pid_t pid, const std::filesystem::path& path);

}  // namespace norl::testing
