/*
 * Takes flock locks on open descriptors, retrying when a signal interrupts the call;
 * open_lock_file supplies a descriptor to lock. With LOCK_NB a lock held elsewhere fails at once
 * with EWOULDBLOCK.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/private_files.h"

namespace norl {

namespace {

Result<void> lock_exclusive(int fd, int wait_flag) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | wait_flag);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(errno_error(errno));
    return {};
}

}  // namespace

Result<void> lock_exclusive_now(int fd) { return lock_exclusive(fd, LOCK_NB); }

Result<void> lock_exclusive_wait(int fd) { return lock_exclusive(fd, 0); }

Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
    if (has_nul(path)) return fail("invalid file path", EINVAL);
    // No O_TRUNC, so whatever the lock holder wrote survives another opener. O_NOFOLLOW refuses a
    // symbolic link at the path.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_error(errno));
    return UniqueFd(fd);
}

}  // namespace norl
