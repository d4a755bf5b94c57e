/*
 * Whole-file reads and exclusive, flushed creation for files that need not pass the private-file
 * checks. read_whole_file opens without blocking and checks on the descriptor that it has a
 * regular file; read_to_end then copies it in 64 KiB chunks up to a byte limit. keep_bad_copy
 * saves bytes beside a damaged file through create_new_file. When a copy is already there, it
 * reads the copy back with links refused and compares it. move_aside renames without ever
 * replacing an existing name.
 */
#include "platform/plain_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/private_files.h"
#include "platform/unique_fd.h"

namespace norl {

Result<std::string> read_to_end(int fd, std::size_t max_bytes) {
    std::string content;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        if (got == 0) return content;
        // Written as a subtraction so no sum can overflow; content.size() never exceeds max_bytes,
        // so the difference never wraps. With max_bytes 10 and 8 bytes held, a read of 3 fails, so
        // an 11-byte file is refused.
        if (static_cast<std::size_t>(got) > max_bytes - content.size()) return fail("file is too large", EFBIG);
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
    if (has_nul(path)) return fail("invalid file path", EINVAL);
    // O_NONBLOCK keeps a FIFO under the name from hanging the open.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.valid()) return std::unexpected(errno_error(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(errno));
    // Checked on the open descriptor, so the object tested is the object read.
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularText), EINVAL);
    return read_to_end(fd.get(), max_bytes);
}

Result<void> create_new_file(const std::filesystem::path& path, std::string_view bytes) {
    if (has_nul(path)) return fail("invalid file path", EINVAL);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(errno_error(errno));
    TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return std::unexpected(errno_error(errno));
    return {};
}

std::filesystem::path bad_copy_path(const std::filesystem::path& path) {
    std::filesystem::path copy = path;
    copy += ".bad";
    return copy;
}

bool keep_bad_copy(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path copy = bad_copy_path(path);
    auto created = create_new_file(copy, bytes);
    if (created) return true;
    if (created.error().sys_errno != EEXIST) return false;
    // A copy longer than the bytes cannot equal them: it is not read whole.
    auto existing = read_whole_file(copy, bytes.size(), Links::refuse);
    return existing && *existing == bytes;
}

Result<void> move_aside(const std::filesystem::path& path, const std::filesystem::path& to) {
    if (has_nul(path) || has_nul(to)) return fail("invalid file path", EINVAL);
    // RENAME_NOREPLACE makes an existing `to` fail with EEXIST in the same step as the rename.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(errno_error(errno));
    return {};
}

}  // namespace norl
