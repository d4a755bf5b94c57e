#include "platform/file_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "platform/private_files.h"

namespace norl {

Result<void> lock_exclusive_now(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(errno_error(errno));
    return {};
}

}  // namespace norl
