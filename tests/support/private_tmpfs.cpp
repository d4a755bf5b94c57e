/*
 * Builds unshare command lines that give a child its own user and mount namespaces, checks whether
 * such commands work on this machine, and helps tests fill a disk and reach a namespaced child's
 * files. Values reach each shell script only as positional parameters after the script's own name
 * "sh".
 */
#include "private_tmpfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "temp_dir.h"

namespace norl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnshare = "/usr/bin/unshare";

}  // namespace

// With size 4096 and mount point /t/mnt the script mounts a tmpfs with size=4096,mode=0700 on
// /t/mnt, shifts those two parameters away and execs the program with its arguments.
Command with_private_tmpfs(const fs::path& mount_point, std::uint64_t size_bytes, const Command& command) {
    // The values travel as positional parameters, never inside the script.
    Command wrapped{kUnshare,
                    {"-Urm", "/bin/sh", "-c",
                     "mount -t tmpfs -o \"size=$1,mode=0700\" tmpfs \"$2\" && shift 2 && exec \"$@\"", "sh",
                     std::to_string(size_bytes), mount_point.string(), command.program}};
    wrapped.args.insert(wrapped.args.end(), command.args.begin(), command.args.end());
    return wrapped;
}

// The script binds each path before the "--" marker onto itself, exits on the first failed mount,
// then execs whatever follows the marker.
Command with_paths_mounted_on_themselves(const std::vector<fs::path>& paths, const Command& command) {
    // The paths travel as positional parameters up to "--", never inside the script.
    Command wrapped{kUnshare,
                    {"-Urm", "/bin/sh", "-c",
                     "while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$1\" || exit 1; shift; done; shift; "
                     "exec \"$@\"",
                     "sh"}};
    for (const fs::path& path : paths) wrapped.args.push_back(path.string());
    wrapped.args.push_back("--");
    wrapped.args.push_back(command.program);
    wrapped.args.insert(wrapped.args.end(), command.args.begin(), command.args.end());
    return wrapped;
}

std::optional<std::string> private_mounts_unavailable() {
    constexpr const char* kReason =
        "needs unshare -Urm with mounts of its own, and root-owned folders still root-owned inside (run as root)";
    if (!fs::exists(kUnshare)) return kReason;
    TempDir dir;
    fs::create_directory(dir / "mnt");
    // The probe exits with 0 only when the tmpfs mounts and the root folder reports owner 0 inside
    // the namespace.
    Command probe = with_private_tmpfs(dir / "mnt", 4096,
                                       {"/bin/sh", {"-c", "test \"$(stat -c %u /)\" = 0"}});
    RunResult run = run_to_end(probe.program, {.args = probe.args}, "");
    if (run.exit_code != 0) return kReason;
    return std::nullopt;
}

bool fill_disk_with(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(64 * 1024, 'f');
    while (true) {
        ssize_t n = ::write(fd, chunk.data(), chunk.size());
        // Successful and interrupted writes both keep going; only a failing write ends the loop,
        // and only ENOSPC counts as a full disk.
        if (n >= 0 || errno == EINTR) continue;
        bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
}

// For pid 42 and /tmp/a this gives /proc/42/root/tmp/a.
fs::path as_seen_by(pid_t pid, const fs::path& path) {
    return fs::path("/proc") / std::to_string(pid) / "root" / path.relative_path();
}

}  // namespace norl::testing
