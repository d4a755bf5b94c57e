/*
 * Enforces the private-data rules. Entries are opened with O_NOFOLLOW, then owner, mode and link
 * count are checked on the descriptor by check_owner_and_mode; each refusal is also reported once
 * on standard error. ensure_private_dir creates the folder, checks it as the target, then walks
 * every folder above it, following owned symbolic links into their real folders. atomic_write
 * writes a randomly named temporary file in that checked folder and renames it over the target.
 * remove_stale_temp_files deletes such temporaries left behind.
 */
#include "platform/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/plain_files.h"
#include "platform/private_group.h"
#include "platform/random.h"
#include "platform/refusal_notice.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

// target is the data folder or file itself. ancestor is a folder above it, which may also belong
// to root and skips the write checks when sticky.
enum class CheckMode { target, ancestor };

// The name of atomic_write's temporary files: prefix, random letters and
// digits, suffix.
constexpr std::string_view kTempPrefix = TempName{}.prefix;
constexpr std::size_t kTempRandomChars = 6;
constexpr std::string_view kTempSuffix = TempName{}.suffix;

bool is_temp_file_name(std::string_view name) {
    // With the default names the length is 4 + 6 + 4 = 14, as in ".qm-a1B2c3.tmp".
    if (name.size() != kTempPrefix.size() + kTempRandomChars + kTempSuffix.size()) return false;
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
    std::string_view random = name.substr(kTempPrefix.size(), kTempRandomChars);
    return random.find_first_not_of(kAlphanumeric) == std::string_view::npos;
}

// Refuses with the error the callers know and says on standard error what
// was wrong with which path.
std::unexpected<Error> refuse(const fs::path& path, const std::string& why,
                              std::string_view message = kNotPrivateText,
                              Error::Kind kind = Error::Kind::not_private) {
    say_refusal(path, why);
    return fail(kind, std::string(message), EACCES);
}

std::string kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISREG(mode)) return "a regular file";
    return "a special file";
}

std::string octal_mode(mode_t mode) {
    char text[8];
    // Masking with 07777 drops the file-type bits, so a folder of mode 040775 prints as 0775; four
    // digits and the NUL fit the buffer.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string not_yours(uid_t owner, CheckMode mode) {
    std::string you = "you (uid " + std::to_string(::geteuid()) + ")";
    return "owned by uid " + std::to_string(owner) + ", not by " + you + (mode == CheckMode::ancestor ? " or root" : "");
}

Result<void> check_owner_and_mode(const fs::path& path, const struct stat& st, CheckMode mode, bool link_check) {
    if (link_check && st.st_nlink != 1)
        return refuse(path, std::to_string(st.st_nlink) + " hard links, where a file written here must have one");
    uid_t me = ::geteuid();
    bool owner_ok = st.st_uid == me || (mode == CheckMode::ancestor && st.st_uid == 0);
    if (!owner_ok) return refuse(path, not_yours(st.st_uid, mode));
    // Anyone may write into a sticky folder such as /tmp, but only the owner
    // of an entry can remove or rename it.
    bool sticky_folder = mode == CheckMode::ancestor && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if (sticky_folder) return {};
    if (st.st_mode & S_IWOTH) return refuse(path, "mode " + octal_mode(st.st_mode) + " lets every user write");
    // is_own_private_group reads the local account files on each call, so it is consulted only
    // when the group write bit is set.
    if ((st.st_mode & S_IWGRP) && !is_own_private_group(me, st.st_gid)) {
        return refuse(path, "mode " + octal_mode(st.st_mode) + " lets group " + std::to_string(st.st_gid) +
                                " write, and it is not your own private group");
    }
    return {};
}

Result<void> check_fd(const fs::path& path, int fd, CheckMode mode, bool link_check) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(errno));
    return check_owner_and_mode(path, st, mode, link_check);
}

Result<UniqueFd> open_dir_nofollow(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error(errno));
    return UniqueFd(fd);
}

Result<void> check_ancestors(const fs::path& absolute_dir, int depth);

// One folder above the data directory. A symbolic link there is allowed when
// it belongs to us or to root (only its owner can change it); then the real
// folders it leads to are checked as well.
Result<void> check_ancestor(const fs::path& folder, int depth) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != ::geteuid() && st.st_uid != 0)
            return refuse(folder, "symbolic link " + not_yours(st.st_uid, CheckMode::ancestor));
        // depth counts the links followed so far; past 8 nested levels the walk stops with ELOOP
        // instead of recursing further.
        if (depth > 8) return fail("too many symbolic links above the data directory", ELOOP);
        std::error_code ec;
        fs::path real = fs::canonical(folder, ec);
        if (ec) return std::unexpected(errno_error(ec.value()));
        // Appending "x" makes check_ancestors start at real itself, because it begins with the
        // parent of the path it is given. For a link resolving to /srv/data it checks /srv/data,
        // /srv and /.
        TRY(check_ancestors(real / "x", depth + 1));
        return {};
    }
    UniqueFd fd = TRY(open_dir_nofollow(folder));
    return check_fd(folder, fd.get(), CheckMode::ancestor, false);
}

// Every folder above `absolute_path`, from its parent up to the root.
Result<void> check_ancestors(const fs::path& absolute_path, int depth) {
    fs::path folder = absolute_path.parent_path();
    while (true) {
        TRY(check_ancestor(folder, depth));
        if (folder == folder.root_path() || folder.parent_path() == folder) break;
        folder = folder.parent_path();
    }
    return {};
}

Result<fs::path> make_absolute(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::unexpected(errno_error(ec.value()));
    // lexically_normal removes "." and ".." pieces so the ancestor walk climbs real parent names:
    // with the current folder /data, "./x/../y" becomes /data/y.
    return absolute.lexically_normal();
}

Result<void> create_private_dirs(const fs::path& dir) {
    fs::path built;
    for (const fs::path& piece : dir) {
        built /= piece;
        // The root piece and the empty piece of a trailing slash are skipped; a piece that already
        // exists is left as it is and checked afterwards.
        if (piece.empty() || built == built.root_path()) continue;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_error(errno));
    }
    return {};
}

}  // namespace

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

Error errno_error(int error_number) { return Error{std::strerror(error_number), error_number}; }

bool is_private_refusal(const Error& error) {
    return error.kind == Error::Kind::not_private || error.kind == Error::Kind::not_a_folder;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        // written is never negative here, so the cast is exact; a short write leaves the unwritten
        // tail for the next pass.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> ensure_private_dir(const fs::path& dir) {
    if (dir.empty() || has_nul(dir)) return fail("invalid folder path", EINVAL);
    TRY(create_private_dirs(dir));
    struct stat st;
    // lstat, so a data folder that is itself a symbolic link is refused as not_a_folder with
    // kDirIsLinkText.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
    if (!S_ISDIR(st.st_mode))
        return refuse(dir, kind_of(st.st_mode) + ", not a folder", kDirIsLinkText, Error::Kind::not_a_folder);
    fs::path absolute = TRY(make_absolute(dir));
    UniqueFd fd = TRY(open_dir_nofollow(dir));
    TRY(check_fd(dir, fd.get(), CheckMode::target, false));
    // The ancestors are walked from the absolute path, so a relative dir is still checked up to
    // the root.
    return check_ancestors(absolute, 0);
}

Result<UniqueFd> open_private_file(const fs::path& path, PrivateOpen how) {
    if (path.empty() || has_nul(path)) return fail("invalid file path", EINVAL);
    // O_NONBLOCK keeps a FIFO planted under the name from hanging the open.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    flags |= how.write ? (O_RDWR | O_CREAT) : O_RDONLY;
    if (how.write && how.append) flags |= O_APPEND;
    int raw = ::open(path.c_str(), flags, 0600);
    if (raw < 0) {
        int error_number = errno;
        struct stat st;
        // errno is saved first because lstat may overwrite it. When O_NOFOLLOW meets a link, or a
        // folder is opened for writing, the failure becomes a refusal that names the path.
        bool is_link_or_dir = ::lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode));
        if (is_link_or_dir) return refuse(path, kind_of(st.st_mode) + ", not a regular file", kNotRegularText);
        return std::unexpected(errno_error(error_number));
    }
    UniqueFd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(errno));
    if (!S_ISREG(st.st_mode)) return refuse(path, kind_of(st.st_mode) + ", not a regular file", kNotRegularText);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    TRY(check_owner_and_mode(path, st, CheckMode::target, how.write));
    return fd;
}

Result<std::string> read_private_file(const fs::path& path, std::size_t max_bytes) {
    UniqueFd fd = TRY(open_private_file(path));
    return read_to_end(fd.get(), max_bytes);
}

Result<void> atomic_write(const fs::path& target, std::string_view bytes, TempName temp) {
    if (target.empty() || has_nul(target)) return fail("invalid file path", EINVAL);
    fs::path folder = target.parent_path();
    if (!folder.empty()) TRY(ensure_private_dir(folder));
    fs::path temp_path;
    UniqueFd fd;
    // Each attempt draws new random characters. O_EXCL makes a taken name fail with EEXIST, which
    // is retried; any other error stops at once. After 100 clashes the write fails with EEXIST.
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        temp_path = folder / (std::string(temp.prefix) + random_alphanumeric(kTempRandomChars) + std::string(temp.suffix));
        int raw = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (raw >= 0) {
            fd.reset(raw);
        } else if (errno != EEXIST) {
            return std::unexpected(errno_error(errno));
        }
    }
    if (!fd.valid()) return fail("could not create a temporary file", EEXIST);

    auto written = [&]() -> Result<void> {
        TRY(write_all(fd.get(), bytes));
        if (::fsync(fd.get()) != 0) return std::unexpected(errno_error(errno));
        // The fsync comes before the rename, so the target never names a file whose content has
        // not reached the disk.
        if (::rename(temp_path.c_str(), target.c_str()) != 0) return std::unexpected(errno_error(errno));
        return {};
    }();
    if (!written) {
        ::unlink(temp_path.c_str());
        return written;
    }
    // The rename is durable only once the folder itself is flushed.
    int dir_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

void remove_stale_temp_files(const fs::path& dir, std::chrono::seconds min_age) {
    if (has_nul(dir)) return;
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return;
    DIR* listing = ::fdopendir(dir_fd);
    if (listing == nullptr) {
        ::close(dir_fd);
        return;
    }
    // With min_age 3600 and a clock of 1000000, only files last modified before 996400 are
    // removed.
    std::time_t stale_before = std::time(nullptr) - min_age.count();
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temp_file_name(entry->d_name)) continue;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW makes a link under a temporary name report itself as a link. It then
        // fails the regular-file test and is kept.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        bool ours = S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
        if (ours && st.st_mtime < stale_before) ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(listing);
}

}  // namespace norl
