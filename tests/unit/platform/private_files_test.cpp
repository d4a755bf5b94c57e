/*
 * Tests the private-file helpers against on-disk situations built in a fresh TempDir. Table tests
 * prepare one situation per case and compare the result, reduced to "ok" or its error message,
 * with a fixed sentence. Group-sharing rules are checked by forking a child that drops to a
 * throwaway account. That child sees substitute /etc/passwd and /etc/group through a private mount
 * namespace, and its result and standard error come back over pipes. Other tests pin the stderr
 * refusal lines, the error kinds, atomic replacement, stale temporary cleanup, NUL handling and
 * the exact wording of the text constants.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/private_files.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Used to give a path a foreign owner; the chown calls to this id are expected to succeed, so
// these cases assume a run with the privilege to change ownership.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;  // nobody's group, never the primary group of the user running the tests

// lstat rather than stat, so a symlink's own mode is read and not its target's. The 07777 mask
// drops the file-type bits and keeps the permission, setuid, setgid and sticky bits, so a private
// folder compares equal to 0700.
unsigned mode_of(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Collapses a result into "ok" or its error message, so every table case compares a single string.
std::string error_of(const Result<void>& result) { return result ? "ok" : result.error().message; }
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? "ok" : result.error().message;
}

// The intermediate folder a, created on the way, must also be 0700, not just the leaf.
TEST(EnsurePrivateDir, CreatesMissingFoldersPrivately) {
    TempDir temp;
    fs::path dir = temp / "a/b/c";
    ASSERT_TRUE(ensure_private_dir(dir).has_value());
    EXPECT_EQ(mode_of(temp / "a"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_TRUE(ensure_private_dir(dir).has_value());  // an existing folder is fine
}

// Each case builds one situation under a fresh root and names the data path to check. Links and
// non-folders get the link sentence; writable or foreign-owned folders and ancestors get the
// not-private sentence.
TEST(EnsurePrivateDir, FolderCases) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& root)> prepare;  // returns the data directory
        std::string expected;
    };
    const Case cases[] = {
        {"plain", [](const fs::path& r) { return r / "data"; }, "ok"},
        {"symlink to a real folder",
         [](const fs::path& r) {
             // Even a link to a private folder is refused, because the data folder itself must not
             // be a symlink.
             fs::create_directory(r / "real");
             ::chmod((r / "real").c_str(), 0700);
             fs::create_directory_symlink(r / "real", r / "data");
             return r / "data";
         },
         std::string(kDirIsLinkText)},
        {"regular file in its place",
         [](const fs::path& r) {
             // A regular file standing where the folder should be is refused with the same link
             // sentence.
             write_file(r / "data", "x");
             return r / "data";
         },
         std::string(kDirIsLinkText)},
        {"writable by a group shared with other users",
         [](const fs::path& r) {
             // Mode 0770 with group nogroup gives group write to a group that is not the runner's
             // own, so it is refused.
             fs::create_directory(r / "data");
             ::chmod((r / "data").c_str(), 0770);
             EXPECT_EQ(::chown((r / "data").c_str(), -1, kNogroup), 0);
             return r / "data";
         },
         std::string(kNotPrivateText)},
        {"other writable",
         [](const fs::path& r) {
             fs::create_directory(r / "data");
             ::chmod((r / "data").c_str(), 0707);
             return r / "data";
         },
         std::string(kNotPrivateText)},
        {"owned by another user",
         [](const fs::path& r) {
             fs::create_directory(r / "data");
             ::chmod((r / "data").c_str(), 0700);
             EXPECT_EQ(::chown((r / "data").c_str(), kNobody, kNobody), 0);
             return r / "data";
         },
         std::string(kNotPrivateText)},
        {"ancestor writable by others",
         [](const fs::path& r) {
             // A 0777 ancestor without the sticky bit would let other users rename or replace
             // data, so the path is refused even though data itself would be created private.
             fs::create_directory(r / "open");
             ::chmod((r / "open").c_str(), 0777);
             return r / "open/data";
         },
         std::string(kNotPrivateText)},
        {"ancestor writable by others with sticky bit",
         [](const fs::path& r) {
             // With 01777, as on /tmp, the sticky bit stops others from removing or renaming
             // entries they do not own, so this ancestor is accepted.
             fs::create_directory(r / "shared");
             ::chmod((r / "shared").c_str(), 01777);
             return r / "shared/data";
         },
         "ok"},
        {"ancestor owned by another user",
         [](const fs::path& r) {
             // The ancestor is 0755 and owned by nobody: its owner could replace data, so the path
             // is refused although the runner cannot write there.
             fs::create_directory(r / "theirs");
             ::chmod((r / "theirs").c_str(), 0755);
             EXPECT_EQ(::chown((r / "theirs").c_str(), kNobody, kNobody), 0);
             return r / "theirs/data";
         },
         std::string(kNotPrivateText)},
        {"ancestor symlink to a private folder",
         [](const fs::path& r) {
             // A symlinked ancestor is followed, and the real folder it leads to is what gets
             // checked; here that folder is private, so the path is accepted.
             fs::create_directory(r / "real");
             ::chmod((r / "real").c_str(), 0700);
             fs::create_directory_symlink(r / "real", r / "link");
             return r / "link/data";
         },
         "ok"},
        {"ancestor symlink into a folder others can write",
         [](const fs::path& r) {
             // The link target lies inside a 0777 folder, so following the link reaches an
             // ancestor others can write, and the path is refused.
             fs::create_directories(r / "open/real");
             ::chmod((r / "open").c_str(), 0777);
             ::chmod((r / "open/real").c_str(), 0700);
             fs::create_directory_symlink(r / "open/real", r / "link");
             return r / "link/data";
         },
         std::string(kNotPrivateText)},
    };
    // A new TempDir for each case keeps cases from seeing each other's files; streaming the name
    // makes a failure say which case it was.
    for (const auto& c : cases) {
        TempDir temp;
        fs::path dir = c.prepare(temp.path());
        EXPECT_EQ(error_of(ensure_private_dir(dir)), c.expected) << c.name;
    }
}

// The default PrivateOpen reads, so a missing file fails with the system's ENOENT text, while
// write mode creates it. Links, folders and fifos are refused as not regular, and a second hard
// link is refused only for writing.
TEST(OpenPrivateFile, FileCases) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> prepare;
        PrivateOpen how;
        std::string expected;
    };
    const Case cases[] = {
        {"missing, read", [](const fs::path&) {}, {}, "No such file or directory"},
        {"missing, write creates", [](const fs::path&) {}, {.write = true}, "ok"},
        {"plain, read", [](const fs::path& f) { write_file(f, "x"); }, {}, "ok"},
        {"symlink to a private file",
         [](const fs::path& f) {
             // Only the final name is a link; its target is private, yet the open refuses because
             // the file itself must be regular.
             write_file(f.string() + ".real", "x");
             fs::create_symlink(f.string() + ".real", f);
         },
         {},
         std::string(kNotRegularText)},
        {"directory", [](const fs::path& f) { fs::create_directory(f); }, {}, std::string(kNotRegularText)},
        {"fifo does not hang", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, {},
         std::string(kNotRegularText)},
        {"second hard link, write",
         [](const fs::path& f) {
             // Writing through a file with another hard link would also change what the other name
             // shows, so write mode refuses it; the next case shows reading is allowed.
             write_file(f, "x");
             fs::create_hard_link(f, f.string() + ".other");
         },
         {.write = true},
         std::string(kNotPrivateText)},
        {"second hard link, read",
         [](const fs::path& f) {
             write_file(f, "x");
             fs::create_hard_link(f, f.string() + ".other");
         },
         {},
         "ok"},
        {"writable by a group shared with other users",
         [](const fs::path& f) {
             // Mode 0620 grants group write, and nogroup is not the runner's private group, so the
             // file is refused.
             write_file(f, "x", 0620);
             EXPECT_EQ(::chown(f.c_str(), -1, kNogroup), 0);
         },
         {},
         std::string(kNotPrivateText)},
        {"owned by another user",
         [](const fs::path& f) {
             write_file(f, "x");
             EXPECT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
         },
         {},
         std::string(kNotPrivateText)},
    };
    for (const auto& c : cases) {
        TempDir temp;
        fs::path file = temp / "file.json";
        c.prepare(file);
        EXPECT_EQ(error_of(open_private_file(file, c.how)), c.expected) << c.name;
    }
}

// A throwaway account: uid and primary gid 4242, name "norltest".
constexpr uid_t kUser = 4242;
// The account's primary group; a group write is accepted for this gid only while no other account
// uses or joins it.
constexpr gid_t kUserGroup = 4242;
// A supplementary group of the account, joined only through the member list in the group file and
// never its primary gid.
constexpr gid_t kSecondGroup = 4244;

// Contents written to work/passwd and work/group and bind-mounted over the system files inside the
// child.
struct AccountFiles {
    std::string passwd;
    std::string group;
};

// result is the string the check returned through the result pipe; said is everything the child
// wrote to standard error.
struct Outcome {
    std::string result;
    std::string said;  // standard error
};

// Reads until end of file, which comes only once every write end of the pipe is closed, then
// closes the read end. A read error ends the loop the same way.
std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

// Runs `check` as the user kUser in a child process that sees `accounts` as
// /etc/passwd and /etc/group: they are bind-mounted in a mount namespace of
// the child's own, so the machine's files stay as they are. None when this
// machine does not allow that (the caller then skips).
std::optional<Outcome> checked_as_user(const fs::path& work, const AccountFiles& accounts,
                                       const std::function<std::string()>& check) {
    // Mode 0644 so the child, after dropping to kUser, can still read the substitute account
    // files.
    write_file(work / "passwd", accounts.passwd, 0644);
    write_file(work / "group", accounts.group, 0644);
    int result_pipe[2], error_pipe[2];
    // O_CLOEXEC keeps these pipe ends out of any program the check might execute.
    EXPECT_EQ(::pipe2(result_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(error_pipe, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        constexpr int kNoNamespace = 77;
        // / is made private and recursive first, so the bind mounts below stay inside this
        // namespace. Any failure exits with 77, which the parent reads as no namespace available.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((work / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((work / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(kNoNamespace);
        // Supplementary groups and the gid must be dropped while still root, because after setuid
        // to kUser the process can no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUserGroup) != 0 || ::setuid(kUser) != 0) ::_exit(1);
        ::dup2(error_pipe[1], STDERR_FILENO);
        // stderr already points at error_pipe, so any refusal line the check prints reaches the
        // parent's said field.
        std::string result = check();
        // A short write exits 1, which the parent's exit-status expectation then reports as a
        // failure.
        if (::write(result_pipe[1], result.data(), result.size()) != static_cast<ssize_t>(result.size())) ::_exit(1);
        ::_exit(0);
    }
    ::close(result_pipe[1]);
    ::close(error_pipe[1]);
    // The parent closed its copies of both write ends first; otherwise its own open ends would
    // keep end of file from ever arriving.
    Outcome outcome{read_all(result_pipe[0]), read_all(error_pipe[0])};
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 77 is kNoNamespace from the child branch; every other nonzero status fails the expectation
    // below.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return outcome;
}

// Group write is accepted only when the group is the account's primary gid in passwd, present in
// the group file, with no other member and no other account using it as primary. Each rejected
// case expects both calls to fail with the not-private text. It also expects one stderr line for
// each path, with its octal mode and the reason.
TEST(PrivateGroup, GroupWriteCases) {
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\nnorltest:x:4242:4242::/nonexistent:/bin/false\n";
    const std::string group = "root:x:0:\nnorltest:x:4242:\n";
    // A 40000-byte member list before the real entries forces the group lookup past its first read
    // buffer; that case must still be accepted.
    const std::string long_line = "crowd:x:5000:" + std::string(40000, 'a') + "\n";
    struct Case {
        const char* name;
        AccountFiles accounts;
        gid_t data_group;
        unsigned folder_mode, file_mode;
        std::string why;  // empty: accepted
    };
    const std::string not_private_group = " write, and it is not your own private group";
    const Case cases[] = {
        {"the user's own private group", {passwd, group}, kUserGroup, 0775, 0664, ""},
        {"the group lists the user itself", {passwd, "norltest:x:4242:norltest\n"}, kUserGroup, 0775, 0664, ""},
        {"a line longer than the first buffer elsewhere", {passwd, long_line + group}, kUserGroup, 0775, 0664, ""},
        {"the group has another member",
         {passwd + "other:x:4243:4243::/:/bin/false\n", "norltest:x:4242:norltest,other\nother:x:4243:\n"},
         kUserGroup, 0775, 0664, "lets group 4242" + not_private_group},
        {"another account's primary group too", {passwd + "other:x:4243:4242::/:/bin/false\n", group}, kUserGroup,
         0775, 0664, "lets group 4242" + not_private_group},
        {"a group of the user's that is not its primary group", {passwd, group + "extra:x:4244:norltest\n"},
         kSecondGroup, 0775, 0664, "lets group 4244" + not_private_group},
        {"a user missing from /etc/passwd (another name service)", {"root:x:0:0:root:/root:/bin/sh\n", group},
         kUserGroup, 0775, 0664, "lets group 4242" + not_private_group},
        {"a group missing from /etc/group", {passwd, "root:x:0:\n"}, kUserGroup, 0775, 0664,
         "lets group 4242" + not_private_group},
        {"the own private group, but every user may write", {passwd, group}, kUserGroup, 0777, 0666,
         "lets every user write"},
    };
    for (const auto& c : cases) {
        TempDir temp;
        ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);  // root's, readable by the user as /home is
        fs::path home = temp / "home";
        fs::path data = home / "data";
        fs::path file = data / "norl-mcp.json";
        fs::create_directories(data);
        write_file(file, "{}", c.file_mode);
        // Modes are set explicitly after creation, so each case's mode holds whatever mode the
        // files were first created with.
        ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(data.c_str(), c.folder_mode), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
        // Ownership goes to kUser, with the case's group on data and file, so that inside the
        // child the account owns every path it checks.
        ASSERT_EQ(::chown(home.c_str(), kUser, kUserGroup), 0);
        ASSERT_EQ(::chown(data.c_str(), kUser, c.data_group), 0);
        ASSERT_EQ(::chown(file.c_str(), kUser, c.data_group), 0);

        // The lambda runs in the child as kUser; folder and file results are joined with " / "
        // into one string.
        auto outcome = checked_as_user(temp.path(), c.accounts, [&] {
            std::string folder_result = error_of(ensure_private_dir(data));
            return folder_result + " / " + error_of(open_private_file(file));
        });
        if (!outcome) GTEST_SKIP() << "this machine allows no private mount namespace";
        if (c.why.empty()) {
            EXPECT_EQ(outcome->result, "ok / ok") << c.name;
            EXPECT_EQ(outcome->said, "") << c.name;
            continue;
        }
        // Formats a mode as four octal digits, for example 0775 as "0775", matching the refusal
        // lines; eight bytes leave room for the terminator.
        auto octal = [](unsigned mode) {
            char text[8];
            std::snprintf(text, sizeof text, "%04o", mode);
            return std::string(text);
        };
        EXPECT_EQ(outcome->result, std::string(kNotPrivateText) + " / " + std::string(kNotPrivateText)) << c.name;
        // One line per path, folder first, in the order the lambda called them. For example:
        // Refused <data>: mode 0775 lets group 4242 write, and it is not your own private group.
        EXPECT_EQ(outcome->said, "Refused " + data.string() + ": mode " + octal(c.folder_mode) + " " + c.why + "\n" +
                                     "Refused " + file.string() + ": mode " + octal(c.file_mode) + " " + c.why + "\n")
            << c.name;
    }
}

// Four different refusals print one line each, and the second open of theirs adds no line, so a
// repeated refusal is reported once.
TEST(PrivateFiles, RefusalsSayWhichPathAndWhyOnce) {
    TempDir temp;
    fs::path theirs = temp / "theirs.json";
    write_file(theirs, "x");
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    fs::path linked = temp / "linked.json";
    write_file(linked, "x");
    // The second name raises the link count to 2, which a write-mode open refuses.
    fs::create_hard_link(linked, temp / "second");
    fs::path link = temp / "link.json";
    fs::create_symlink(linked, link);
    fs::path folder_link = temp / "folder";
    // A link to a folder, refused as a data folder even though its target is the private temp
    // folder.
    fs::create_directory_symlink(temp.path(), folder_link);

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(open_private_file(theirs).has_value());
    EXPECT_FALSE(open_private_file(theirs).has_value());  // said once
    EXPECT_FALSE(open_private_file(linked, {.write = true}).has_value());
    EXPECT_FALSE(open_private_file(link).has_value());
    EXPECT_FALSE(ensure_private_dir(folder_link).has_value());
    // The owner message reports the effective uid as "you".
    std::string me = std::to_string(::geteuid());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Refused " + theirs.string() + ": owned by uid 65534, not by you (uid " + me + ")\n" +
                  "Refused " + linked.string() + ": 2 hard links, where a file written here must have one\n" +
                  "Refused " + link.string() + ": a symbolic link, not a regular file\n" +
                  "Refused " + folder_link.string() + ": a symbolic link, not a folder\n");
}

// A refusal is told by its kind; the same sentence from elsewhere is none.
TEST(PrivateFiles, ARefusalIsToldByItsKindNotByItsSentence) {
    TempDir temp;
    fs::create_directory_symlink(temp.path(), temp / "linked");
    fs::create_directory(temp / "folder");
    auto ensured = ensure_private_dir(temp / "linked");
    auto opened = open_private_file(temp / "folder");
    ASSERT_FALSE(ensured);
    ASSERT_FALSE(opened);
    const Error linked = ensured.error();
    const Error folder = opened.error();
    // A symlinked folder yields not_a_folder and a folder opened as a file yields not_private, yet
    // both kinds count as private refusals.
    EXPECT_EQ(linked.kind, Error::Kind::not_a_folder);
    EXPECT_EQ(folder.kind, Error::Kind::not_private);
    EXPECT_TRUE(is_private_refusal(linked));
    EXPECT_TRUE(is_private_refusal(folder));
    auto missing = open_private_file(temp / "missing");
    ASSERT_FALSE(missing);
    // A missing file is an ordinary system error, not a refusal.
    EXPECT_FALSE(is_private_refusal(missing.error()));
    EXPECT_FALSE(is_private_refusal(Error{std::string(kNotPrivateText), EACCES}));
}

// Append mode keeps earlier content across opens, and a created file gets 0600. The second
// argument of read_private_file is a size limit: 8 fits "one\ntwo\n" exactly, while 7 fails rather
// than truncating.
TEST(OpenPrivateFile, WriteKeepsContentAndCreatesPrivately) {
    TempDir temp;
    fs::path file = temp / "log.jsonl";
    {
        // Each block closes its descriptor at the brace, before the mode and content checks below.
        auto fd = open_private_file(file, {.write = true, .append = true});
        ASSERT_TRUE(fd.has_value());
        ASSERT_TRUE(write_all(fd->get(), "one\n").has_value());
    }
    EXPECT_EQ(mode_of(file), 0600u);
    {
        auto fd = open_private_file(file, {.write = true, .append = true});
        ASSERT_TRUE(fd.has_value());
        ASSERT_TRUE(write_all(fd->get(), "two\n").has_value());
    }
    EXPECT_EQ(read_file(file), "one\ntwo\n");
    EXPECT_EQ(read_private_file(file, 8).value(), "one\ntwo\n");
    EXPECT_FALSE(read_private_file(file, 7).has_value());
}

// Sorted so comparisons do not depend on directory iteration order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The missing sub folder is created, the second write replaces the content whole, the file is
// 0600, and no temporary name is left beside it.
TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
    TempDir temp;
    fs::path target = temp / "sub/settings.json";
    ASSERT_TRUE(atomic_write(target, "first").has_value());
    ASSERT_TRUE(atomic_write(target, "second").has_value());
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(temp / "sub"), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWrite, FailureLeavesTargetAndNoTemporaryFile) {
    TempDir temp;
    fs::path target = temp / "busy";
    fs::create_directory(target);
    write_file(target / "inside", "keep");
    EXPECT_FALSE(atomic_write(target, "new").has_value());  // a non-empty folder cannot be replaced
    // Only busy remains in temp, so the failed replace left no temporary file in the parent
    // folder.
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"busy"});
    EXPECT_EQ(read_file(target / "inside"), "keep");
}

// The 0777 parent is refused before anything is written, so the folder stays empty.
TEST(AtomicWrite, RefusesAFolderThatIsNotPrivate) {
    TempDir temp;
    fs::create_directory(temp / "open");
    ::chmod((temp / "open").c_str(), 0777);
    auto written = atomic_write(temp / "open/file.json", "x");
    EXPECT_EQ(error_of(written), std::string(kNotPrivateText));
    EXPECT_TRUE(fs::is_empty(temp / "open"));
}

// A name counts as ours only in the exact shape of a dot, qm-, six letters or digits and a
// lowercase .tmp. Other shapes, recent files, symlinks, folders, files with a second hard link
// and, under root, files of another owner are all kept.
TEST(StaleTempFiles, OnlyOldTemporaryFilesOfOursAreRemoved) {
    TempDir temp;
    fs::path dir = temp / "data";
    fs::create_directory(dir);
    write_file(temp / "elsewhere", "not ours to remove");
    enum class Kind { file, link, folder, second_link, foreign_owner };
    struct Case {
        const char* name;
        Kind kind;
        bool old;
        bool removed;
    };
    std::vector<Case> cases = {
        {".qm-Ab3xYz.tmp", Kind::file, true, true},
        {".qm-000000.tmp", Kind::file, true, true},
        {".qm-Ab3xY0.tmp", Kind::file, false, false},  // a write may still be under way
        {".qm-Ab3xY1.tmp", Kind::link, true, false},
        {".qm-Ab3xY2.tmp", Kind::folder, true, false},
        {".qm-Ab3xY3.tmp", Kind::second_link, true, false},
        {".qm-Ab3x.tmp", Kind::file, true, false},
        {".qm-Ab3xY_.tmp", Kind::file, true, false},
        {".qm-Ab3xYzz.tmp", Kind::file, true, false},
        {"qm-Ab3xYz.tmp", Kind::file, true, false},
        {".qm-Ab3xYz.tmp.bak", Kind::file, true, false},
        {".qm-Ab3xYz.TMP", Kind::file, true, false},
        {"library.json", Kind::file, true, false},
    };
    // Only root can chown a file to another owner, so this case is added only then.
    if (::geteuid() == 0) cases.push_back({".qm-Ab3xY4.tmp", Kind::foreign_owner, true, false});
    // An hour old against the 10-minute limit makes these stale; cases that are not old keep their
    // fresh times.
    const auto hour_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(1));
    for (const Case& c : cases) {
        fs::path path = dir / c.name;
        switch (c.kind) {
            case Kind::file: write_file(path, "x"); break;
            case Kind::link: fs::create_symlink(temp / "elsewhere", path); break;
            case Kind::folder: fs::create_directory(path); break;
            case Kind::second_link:
                write_file(path, "x");
                fs::create_hard_link(path, temp / "second-name");
                break;
            case Kind::foreign_owner:
                write_file(path, "x");
                ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
                break;
        }
        if (c.old) {
            const struct timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
            // AT_SYMLINK_NOFOLLOW sets the link's own times, so the symlink case is old without
            // touching elsewhere.
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
        }
    }

    remove_stale_temp_files(dir, std::chrono::minutes(10));
    // symlink_status does not follow links, so a remaining symlink counts as present.
    for (const Case& c : cases) EXPECT_EQ(fs::symlink_status(dir / c.name).type() == fs::file_type::not_found, c.removed) << c.name;
    // The symlink's target survives, so removal never follows a link.
    EXPECT_EQ(read_file(temp / "elsewhere"), "not ours to remove");

    // A folder that cannot be read is left alone without a fuss.
    remove_stale_temp_files(temp / "missing", std::chrono::minutes(10));
}

// C system calls would stop at the embedded NUL and see temp/a, so every call must refuse the
// path, and temp/a must not exist afterward.
TEST(PrivatePaths, NulByteIsRefusedBeforeAnySystemCall) {
    TempDir temp;
    fs::path with_nul = temp.path().string() + std::string("/a\0b", 4);
    EXPECT_FALSE(ensure_private_dir(with_nul).has_value());
    EXPECT_FALSE(open_private_file(with_nul, {.write = true}).has_value());
    EXPECT_FALSE(atomic_write(with_nul, "x").has_value());
    EXPECT_FALSE(fs::exists(temp / "a"));
}

// The sentences as the user reads them, written out in full, so that a
// changed word in a constant fails here.
TEST(PrivateFileTexts, AreTheFixedSentences) {
    const std::pair<std::string_view, std::string_view> sentences[] = {
        {kNotPrivateText, "data must be owned by you and not writable by other users"},
        {kDirIsLinkText, "data directory must not be a symlink"},
        {kNotRegularText, "expected a regular file"},
    };
    for (auto [constant, sentence] : sentences) EXPECT_EQ(constant, sentence);
}

}  // namespace
}  // namespace norl
