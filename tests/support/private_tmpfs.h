#pragma once
// A child process with a small tmpfs of its own: `unshare -Urm` gives it a
// user and a mount namespace, so no privilege is needed on the machine and
// the mount goes away with the process. Tests use it to fill a disk.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "child_process.h"

namespace norl::testing {

// `command`, run with a tmpfs of `size_bytes` (mode 0700, owned by the
// process) mounted on the existing folder `mount_point`.
Command with_private_tmpfs(const std::filesystem::path& mount_point, std::uint64_t size_bytes, const Command& command);

// Why such a command cannot run here, or none when it can: it needs
// unshare, a kernel that lets this user make the namespaces, and (for
// programs that refuse folders of unknown owners) root-owned folders that
// stay root-owned inside, which holds only when the test runs as root.
std::optional<std::string> private_tmpfs_unavailable();

// Writes a new file at `path` until its disk is full; false when the
// file cannot be made or a write fails otherwise.
bool fill_disk_with(const std::filesystem::path& path);

// Where this process finds `path` as the namespaced process `pid` sees it,
// its tmpfs included.
std::filesystem::path as_seen_by(pid_t pid, const std::filesystem::path& path);

}  // namespace norl::testing
