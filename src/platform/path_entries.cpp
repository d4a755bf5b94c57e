/*
 * Thin wrappers that act on one folder entry by name. Each first refuses a path holding a NUL byte
 * with EINVAL, then makes one system or std::filesystem call and turns a failure into an Error
 * carrying its errno. make_dirs builds the path piece by piece and then checks the result with
 * entry_kind, so a non-folder in the way is reported as ENOTDIR. No state is shared between the
 * functions.
 */
#include "platform/path_entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/private_files.h"

namespace norl {

namespace {

Result<void> refuse_nul(const std::filesystem::path& path) {
    if (has_nul(path)) return fail("invalid file path", EINVAL);
    return {};
}

}  // namespace

Result<EntryKind> entry_kind(const std::filesystem::path& path) {
    TRY(refuse_nul(path));
    struct stat st;
    // lstat rather than stat, so a final symbolic link is reported as symlink instead of as
    // whatever it points to.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
    if (S_ISLNK(st.st_mode)) return EntryKind::symlink;
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    return EntryKind::other;
}

Result<void> make_dir(const std::filesystem::path& path) {
    TRY(refuse_nul(path));
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(errno_error(errno));
    return {};
}

Result<void> make_dirs(const std::filesystem::path& path) {
    TRY(refuse_nul(path));
    std::filesystem::path walked;
    for (const auto& part : path) {
        walked /= part;
        // EEXIST is passed over for every piece, the last one included, so a file already under
        // the name is caught only by the check after the loop. For an absolute path the first
        // piece is "/", whose mkdir fails with EEXIST and is skipped the same way.
        if (::mkdir(walked.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return std::unexpected(errno_error(errno));
    }
    auto kind = TRY(entry_kind(path));
    // Only EntryKind::other fails; both directory and symlink pass.
    if (kind == EntryKind::other) return fail("not a folder", ENOTDIR);
    return {};
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    TRY(refuse_nul(path));
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return fail(error.message(), error.value());
    return canonical;
}

Result<void> link_new_name(const std::filesystem::path& from, const std::filesystem::path& to) {
    TRY(refuse_nul(from));
    TRY(refuse_nul(to));
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_error(errno));
    return {};
}

Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    TRY(refuse_nul(from));
    TRY(refuse_nul(to));
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_error(errno));
    return {};
}

}  // namespace norl
