/*
 * Thin wrappers over open, stat, statx, pread, fsync and unlink, each turning a failing call into
 * a Result that carries errno. Every function that takes a path first refuses one holding a NUL
 * byte. Every open adds close-on-exec, and files that are created get mode 0600. facts_of folds a
 * stat record into FileFacts, which callers compare to tell whether a path still names the file
 * they hold open.
 */
#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/private_files.h"

namespace norl {

namespace {

FileFacts facts_of(const struct stat& st) {
    return FileFacts{S_ISREG(st.st_mode),
                     S_ISDIR(st.st_mode),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino),
                     std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<UniqueFd> open_path(const std::filesystem::path& path, int flags) {
    // c_str() would stop at an embedded NUL and open a different, shorter path, so such a path
    // fails with EINVAL instead.
    if (has_nul(path)) return fail("invalid file path", EINVAL);
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_error(errno));
    return UniqueFd(fd);
}

}  // namespace

Result<FileFacts> file_facts(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(errno));
    return facts_of(st);
}

Result<FileTimes> file_times(int fd) {
    struct statx st {};
    // An empty path with AT_EMPTY_PATH makes statx describe the descriptor itself.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_CTIME, &st) != 0) return std::unexpected(errno_error(errno));
    auto nanoseconds = [](const struct statx_timestamp& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    FileTimes times;
    times.changed_ns = nanoseconds(st.stx_ctime);
    // Birth time is used only when the file system reports it in stx_mask; otherwise born_ns keeps
    // 0.
    if (st.stx_mask & STATX_BTIME) times.born_ns = nanoseconds(st.stx_btime);
    return times;
}

Result<FileFacts> path_facts(const std::filesystem::path& path) {
    if (has_nul(path)) return fail("invalid file path", EINVAL);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
    return facts_of(st);
}

Result<FileFacts> link_facts(const std::filesystem::path& path) {
    if (has_nul(path)) return fail("invalid file path", EINVAL);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
    return facts_of(st);
}

Result<std::size_t> read_at(int fd, std::uint64_t offset, char* buffer, std::size_t size) {
    while (true) {
        ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        // A short read is returned as it is, and the caller loops for more; only EINTR is retried
        // here.
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(errno_error(errno));
    }
}

Result<UniqueFd> open_for_reading(const std::filesystem::path& path) { return open_path(path, O_RDONLY); }

Result<UniqueFd> create_new_for_writing(const std::filesystem::path& path) {
    return open_path(path, O_WRONLY | O_CREAT | O_EXCL);
}

Result<UniqueFd> create_for_writing(const std::filesystem::path& path) {
    // O_NOFOLLOW makes a symbolic link at the final name fail, rather than truncating whatever it
    // points to.
    return open_path(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
}

Result<void> flush_to_disk(int fd) {
    if (::fsync(fd) != 0) return std::unexpected(errno_error(errno));
    return {};
}

Result<UniqueFd> open_uncached_for_reading(const std::filesystem::path& path) {
    // Any failure of the O_DIRECT open falls back to a normal open. A missing file therefore fails
    // twice, and the second error is the one reported.
    auto direct = open_path(path, O_RDONLY | O_DIRECT);
    if (direct) return direct;
    return open_path(path, O_RDONLY);
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (has_nul(path)) return fail("invalid file path", EINVAL);
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno_error(errno));
    return {};
}

}  // namespace norl
