#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/private_files.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

constexpr uid_t kNobody = 65534;

unsigned mode_of(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

std::string error_of(const Result<void>& result) { return result ? "ok" : result.error().message; }
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? "ok" : result.error().message;
}

TEST(EnsurePrivateDir, CreatesMissingFoldersPrivately) {
    TempDir temp;
    fs::path dir = temp / "a/b/c";
    ASSERT_TRUE(ensure_private_dir(dir).has_value());
    EXPECT_EQ(mode_of(temp / "a"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_TRUE(ensure_private_dir(dir).has_value());  // an existing folder is fine
}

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
             fs::create_directory(r / "real");
             ::chmod((r / "real").c_str(), 0700);
             fs::create_directory_symlink(r / "real", r / "data");
             return r / "data";
         },
         std::string(kDirIsLinkText)},
        {"regular file in its place",
         [](const fs::path& r) {
             write_file(r / "data", "x");
             return r / "data";
         },
         std::string(kDirIsLinkText)},
        {"group writable",
         [](const fs::path& r) {
             fs::create_directory(r / "data");
             ::chmod((r / "data").c_str(), 0770);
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
             fs::create_directory(r / "open");
             ::chmod((r / "open").c_str(), 0777);
             return r / "open/data";
         },
         std::string(kNotPrivateText)},
        {"ancestor writable by others with sticky bit",
         [](const fs::path& r) {
             fs::create_directory(r / "shared");
             ::chmod((r / "shared").c_str(), 01777);
             return r / "shared/data";
         },
         "ok"},
        {"ancestor owned by another user",
         [](const fs::path& r) {
             fs::create_directory(r / "theirs");
             ::chmod((r / "theirs").c_str(), 0755);
             EXPECT_EQ(::chown((r / "theirs").c_str(), kNobody, kNobody), 0);
             return r / "theirs/data";
         },
         std::string(kNotPrivateText)},
        {"ancestor symlink to a private folder",
         [](const fs::path& r) {
             fs::create_directory(r / "real");
             ::chmod((r / "real").c_str(), 0700);
             fs::create_directory_symlink(r / "real", r / "link");
             return r / "link/data";
         },
         "ok"},
        {"ancestor symlink into a folder others can write",
         [](const fs::path& r) {
             fs::create_directories(r / "open/real");
             ::chmod((r / "open").c_str(), 0777);
             ::chmod((r / "open/real").c_str(), 0700);
             fs::create_directory_symlink(r / "open/real", r / "link");
             return r / "link/data";
         },
         std::string(kNotPrivateText)},
    };
    for (const auto& c : cases) {
        TempDir temp;
        fs::path dir = c.prepare(temp.path());
        EXPECT_EQ(error_of(ensure_private_dir(dir)), c.expected) << c.name;
    }
}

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
        {"group writable", [](const fs::path& f) { write_file(f, "x", 0620); }, {}, std::string(kNotPrivateText)},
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

TEST(OpenPrivateFile, WriteKeepsContentAndCreatesPrivately) {
    TempDir temp;
    fs::path file = temp / "log.jsonl";
    {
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

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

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
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"busy"});
    EXPECT_EQ(read_file(target / "inside"), "keep");
}

TEST(AtomicWrite, RefusesAFolderThatIsNotPrivate) {
    TempDir temp;
    fs::create_directory(temp / "open");
    ::chmod((temp / "open").c_str(), 0777);
    auto written = atomic_write(temp / "open/file.json", "x");
    EXPECT_EQ(error_of(written), std::string(kNotPrivateText));
    EXPECT_TRUE(fs::is_empty(temp / "open"));
}

TEST(PrivatePaths, NulByteIsRefusedBeforeAnySystemCall) {
    TempDir temp;
    fs::path with_nul = temp.path().string() + std::string("/a\0b", 4);
    EXPECT_FALSE(ensure_private_dir(with_nul).has_value());
    EXPECT_FALSE(open_private_file(with_nul, {.write = true}).has_value());
    EXPECT_FALSE(atomic_write(with_nul, "x").has_value());
    EXPECT_FALSE(fs::exists(temp / "a"));
}

}  // namespace
}  // namespace norl
