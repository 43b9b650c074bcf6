/*
 * Exercises the POSIX file system on real files and checks what callers of it build on: a write
 * replaces the whole file and sets its mode, a stamp tells one state of a file from another, and
 * reads refuse whatever is not a regular file. The small wrapper classes each override one
 * operation to fail, which shows whether the other operations still pass through that override.
 * The later tests cover moving special files out of a data folder and where the data folder lies.
 * Each test works in its own temporary folder or home, so listings and counts see only what that
 * test put there.
 */
#include "platform/DamagedFile.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Paths.hpp"
#include "support/TempHome.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace zerva;
using zerva::testing::TempDir;
using zerva::testing::TempHome;
using zerva::testing::writeText;

namespace {
// Only the permission bits are kept, so the result compares directly with a literal such as 0600.
// The stat is checked with EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
mode_t modeOf(const Path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}
} // namespace

TEST(FileSystem, AtomicWriteReplacesAndSetsMode) {
    TempDir dir;
    auto fs = makePosixFileSystem();
    Path file = dir.path() / "config.json";
    ASSERT_TRUE(fs->writeFileAtomic(file, "one", 0644).ok());
    // The file already exists with 0644, so the 0600 found below has to come from this write and
    // not from the file it replaced.
    ASSERT_TRUE(fs->writeFileAtomic(file, "two", 0600).ok());
    EXPECT_EQ(*fs->readFile(file), "two");
    EXPECT_EQ(modeOf(file), 0600u);
    // No temporary files are left behind.
    EXPECT_EQ(fs->listDirectory(dir.path())->size(), 1u);
}

// A write's stamp is its own file's, taken from its descriptor: the path matches it until another program
// puts a file in its place or rewrites it in place, even keeping its size, modification time and inode.
TEST(FileSystem, AStampedWriteKnowsItsOwnFile) {
    TempDir dir;
    auto fs = makePosixFileSystem();
    const Path file = dir.path() / "s.json";
    Result<FileStamp> written = fs->writeStreamStamped(
        file, [](const FileSystem::ByteSink& write) { return write("aaaa"); }, 0600);
    ASSERT_TRUE(written.ok()) << written.status().message();
    EXPECT_EQ(*fs->stamp(file), *written);
    EXPECT_EQ(written->size, 4);

    struct stat before {};
    // The times are taken before the rewrite so that they can be put back after it.
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Past the clock's tick, on kernels whose status change time is that coarse.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        // "r+" writes over the bytes in the same inode, and four bytes replace four, so neither
        // size nor inode gives the change away.
        std::FILE* f = std::fopen(file.c_str(), "r+");
        ASSERT_TRUE(f);
        std::fputs("bbbb", f);
        std::fclose(f);
    }
    // This puts the modification time back to the nanosecond. The kernel sets the status change
    // time itself on both the write and this call, and utimensat cannot set that one back.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const FileStamp rewritten = *fs->stamp(file);
    EXPECT_EQ(rewritten.size, written->size);
    EXPECT_EQ(rewritten.modifiedNanoseconds, written->modifiedNanoseconds);
    EXPECT_EQ(rewritten.inode, written->inode);
    // Size, modification time and inode were just found equal, so the stamps can differ only by
    // something else they hold. A stamp of those three alone would take "bbbb" for the "aaaa" that
    // was written.
    EXPECT_NE(rewritten, *written);

    Result<FileStamp> again = fs->writePiecesStamped(file, {"cc", "dd"}, 0600);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*fs->stamp(file), *again);
    EXPECT_EQ(*fs->readFile(file), "ccdd");
    // Four bytes again, like "ccdd", so the size cannot tell the two files apart; the rename puts
    // another inode under the same path.
    writeText(dir.path() / "theirs", "eeee");
    std::filesystem::rename(dir.path() / "theirs", file);
    EXPECT_NE(*fs->stamp(file), *again);
}

TEST(FileSystem, FailedWriteLeavesOldFileAndNamesPath) {
    TempDir dir;
    auto fs = makePosixFileSystem();
    // The parent folder does not exist, so the write has to fail, and its message must name the
    // path for the reader to know which file was meant.
    Path missingDir = dir.path() / "nope" / "x.json";
    Status st = fs->writeFileAtomic(missingDir, "data", 0600);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("nope"), std::string::npos);
    auto r = fs->readFile(dir.path() / "absent");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), Status::Code::notFound);
}

TEST(FileSystem, AtomicWriteOfPiecesWritesThemInOrder) {
    TempDir dir;
    auto fs = makePosixFileSystem();
    Path file = dir.path() / "spaces.json";
    // More pieces than one writev takes, empty ones among them, and one larger than a page.
    std::vector<std::string> texts;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        // Pieces 0, 7, 14 and so on are empty. Piece 1500 is not one of them (1500 % 7 is 2), and
        // the next line makes it the large one.
        texts.push_back(i % 7 == 0 ? std::string() : std::to_string(i) + ",");
        if (i == 1500) texts.back() = std::string(100000, 'x');
        expected += texts.back();
    }
    // The views are made only once texts is complete: a push_back that reallocates moves the
    // strings, and views of short ones would be left dangling.
    std::vector<std::string_view> pieces(texts.begin(), texts.end());
    ASSERT_TRUE(fs->writeFileAtomic(file, "old", 0644).ok());
    ASSERT_TRUE(fs->writePiecesAtomic(file, pieces, 0600).ok());
    EXPECT_EQ(*fs->readFile(file), expected);
    EXPECT_EQ(modeOf(file), 0600u);
    // No pieces at all still counts as a write: the file ends up empty instead of keeping its old
    // text.
    ASSERT_TRUE(fs->writePiecesAtomic(file, {}, 0600).ok());
    EXPECT_EQ(*fs->readFile(file), "");
    EXPECT_EQ(fs->listDirectory(dir.path())->size(), 1u); // no temporary left behind
}

// Refuses every whole-text write, as a full disk would.
class WholeTextWritesRefused : public FileSystemWrapper {
public:
    WholeTextWritesRefused() : FileSystemWrapper(makePosixFileSystem()) {}
    // Only the whole-text write is overridden, so a write of pieces is refused only if the wrapper
    // turns it into this call.
    Status writeFileAtomic(const Path& path, std::string_view, mode_t) override {
        return Status::fromErrno(ENOSPC, "write " + path.string());
    }
};

TEST(FileSystem, AWrapperHearsWritesOfPiecesAsOneWrite) {
    TempDir dir;
    Path file = dir.path() / "spaces.json";
    ASSERT_TRUE(makePosixFileSystem()->writeFileAtomic(file, "old", 0644).ok());
    WholeTextWritesRefused refusing;
    // Were the pieces handed straight to the wrapped file system, this write would succeed and
    // "old" would be gone.
    EXPECT_FALSE(refusing.writePiecesAtomic(file, {"new ", "text"}, 0600).ok());
    EXPECT_EQ(*makePosixFileSystem()->readFile(file), "old");
}

TEST(FileSystem, CopyExclusiveRefusesTakenName) {
    TempDir dir;
    auto fs = makePosixFileSystem();
    ASSERT_TRUE(fs->writeFileAtomic(dir.path() / "a", "bytes", 0600).ok());
    ASSERT_TRUE(fs->copyFileExclusive(dir.path() / "a", dir.path() / "b", 0600).ok());
    EXPECT_EQ(*fs->readFile(dir.path() / "b"), "bytes");
    EXPECT_EQ(modeOf(dir.path() / "b"), 0600u);
    // Unlike an atomic write, which replaces its target, an exclusive copy reports a name that is
    // taken, even though the bytes there are the same.
    EXPECT_EQ(fs->copyFileExclusive(dir.path() / "a", dir.path() / "b", 0600).code(),
              Status::Code::alreadyExists);
}

TEST(FileSystem, ReadStampedGivesTheBytesAndStampOfTheFileRead) {
    TempDir dir;
    auto fs = makePosixFileSystem();
    std::string buffer = std::string(100000, 'x'); // a longer earlier file: nothing of it may remain
    // The one buffer goes through every round, from 100000 bytes to 0, then 5, then 70003, so it
    // has to shrink as well as grow to the exact length.
    for (const std::string& text : {std::string(), std::string("short"), std::string(70000, 'y') + "end"}) {
        const Path file = dir.path() / "f.json";
        ASSERT_TRUE(fs->writeFileAtomic(file, text, 0600).ok());
        auto stamp = fs->readStamped(file, buffer);
        ASSERT_TRUE(stamp.ok());
        EXPECT_EQ(buffer, text);
        EXPECT_EQ(*stamp, *fs->stamp(file));
    }
    EXPECT_EQ(fs->readStamped(dir.path() / "absent", buffer).status().code(), Status::Code::notFound);

    // A wrapper that overrides a read is heard by the default form.
    class Refusing : public FileSystemWrapper {
    public:
        Refusing() : FileSystemWrapper(makePosixFileSystem()) {}
        Result<std::string> readFile(const Path& p) override {
            return Status::error(Status::Code::ioError, "read " + p.string() + ": injected");
        }
    };
    Refusing refusing;
    // The file is there and readable, so an ioError can come only from the overridden readFile.
    EXPECT_EQ(refusing.readStamped(dir.path() / "f.json", buffer).status().code(), Status::Code::ioError);
}

TEST(FileSystem, ReadBytesGivesTheWholeFileAsItWasWhenRead) {
    TempDir dir;
    auto fs = makePosixFileSystem();
    const Path file = dir.path() / "f.cache";
    for (const std::string& text : {std::string(), std::string("short"), std::string(70000, 'y') + "end"}) {
        ASSERT_TRUE(fs->writeFileAtomic(file, text, 0600).ok());
        auto bytes = fs->readBytes(file);
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(bytes->view(), text);
        // Replaced as the stores replace their files, the bytes read stay as they were.
        ASSERT_TRUE(fs->writeFileAtomic(file, "replaced", 0600).ok());
        EXPECT_EQ(bytes->view(), text);
        // The bytes are taken out of the result and must still be viewable from their new owner.
        FileBytes moved = std::move(bytes).value();
        EXPECT_EQ(moved.view(), text);
    }
    EXPECT_EQ(fs->readBytes(dir.path() / "absent").status().code(), Status::Code::notFound);

    // A wrapper that overrides a read is heard by the default form.
    class Refusing : public FileSystemWrapper {
    public:
        Refusing() : FileSystemWrapper(makePosixFileSystem()) {}
        Result<std::string> readFile(const Path& p) override {
            return Status::error(Status::Code::ioError, "read " + p.string() + ": injected");
        }
    };
    EXPECT_EQ(Refusing().readBytes(file).status().code(), Status::Code::ioError);
}

TEST(FileSystem, StampsInAFolderAreEachFilesOwn) {
    TempDir dir;
    auto fs = makePosixFileSystem();
    ASSERT_TRUE(fs->writeFileAtomic(dir.path() / "a.json", "one", 0600).ok());
    ASSERT_TRUE(fs->writeFileAtomic(dir.path() / "b.json", "three", 0600).ok());
    std::filesystem::create_symlink(dir.path() / "b.json", dir.path() / "link.json");
    // Results match names by position: the missing second file fails in its own slot and does not
    // shift those after it.
    const std::vector<std::string> names = {"a.json", "gone.json", "b.json", "link.json"};
    std::vector<Result<FileStamp>> stamps = fs->stampsIn(dir.path(), names);
    ASSERT_EQ(stamps.size(), names.size());
    EXPECT_EQ(*stamps[0], *fs->stamp(dir.path() / "a.json"));
    EXPECT_EQ(stamps[1].status().code(), Status::Code::notFound);
    // Only bare names were passed in, yet the error gives the full path.
    EXPECT_NE(stamps[1].status().message().find((dir.path() / "gone.json").string()), std::string::npos);
    EXPECT_EQ(*stamps[2], *fs->stamp(dir.path() / "b.json"));
    EXPECT_EQ(*stamps[3], *stamps[2]); // a link is followed
    EXPECT_NE(stamps[0]->inode, stamps[2]->inode);
    // A folder that cannot be opened: each file is looked up by its path (and is not there).
    std::vector<Result<FileStamp>> none = fs->stampsIn(dir.path() / "absent", names);
    ASSERT_EQ(none.size(), names.size());
    EXPECT_EQ(none[0].status().code(), Status::Code::notFound);

    // A wrapper that overrides a stamp is heard by the default form.
    class Refusing : public FileSystemWrapper {
    public:
        Refusing() : FileSystemWrapper(makePosixFileSystem()) {}
        Result<FileStamp> stamp(const Path& p) override {
            return Status::error(Status::Code::ioError, "stat " + p.string() + ": injected");
        }
    };
    // Even gone.json must answer ioError here, not notFound, which shows that its lookup went
    // through the override too.
    for (const Result<FileStamp>& stamp : Refusing().stampsIn(dir.path(), names))
        EXPECT_EQ(stamp.status().code(), Status::Code::ioError);
}

TEST(FileSystem, OnlyRegularFilesAreRead) {
    TempDir dir;
    auto fs = makePosixFileSystem();
    const Path fifo = dir.path() / "fifo.json";
    // A plain blocking open of a FIFO for reading waits for a writer, so a reader without a guard
    // would hang here instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Path zero = dir.path() / "zero.json";
    std::filesystem::create_symlink("/dev/zero", zero);
    const Path folder = dir.path() / "folder.json";
    std::filesystem::create_directory(folder);
    const std::pair<Path, std::string> refused[] = {
        {fifo, "a FIFO"}, {zero, "a character device"}, {folder, "a folder"}};
    for (const auto& [path, kind] : refused) {
        // At once: nobody writes to the FIFO, and /dev/zero has no end.
        auto read = fs->readFile(path);
        ASSERT_FALSE(read.ok()) << path;
        // The message names the path that was asked for but the kind of what it leads to:
        // zero.json is a link, and is reported as a character device.
        EXPECT_EQ(read.status().message(), "open " + path.string() + ": " + kind + ", not a regular file");
        std::string bytes;
        EXPECT_FALSE(fs->readStamped(path, bytes).ok()) << path;
        EXPECT_EQ(fs->readBytes(path).status().message(), read.status().message());
    }
    // A link to a regular file is read through.
    ASSERT_TRUE(fs->writeFileAtomic(dir.path() / "real.json", "{}", 0600).ok());
    std::filesystem::create_symlink(dir.path() / "real.json", dir.path() / "link.json");
    EXPECT_EQ(*fs->readFile(dir.path() / "link.json"), "{}");
}

TEST(DamagedFile, SpecialDataFilesAreMovedAsideAsTheyAre) {
    TempDir dir;
    const Path root = dir.path();
    ASSERT_EQ(::mkfifo((root / "config.json").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", root / "spaces.json");
    std::filesystem::create_symlink("/dev/null", root / "notes.txt"); // not a data file: left alone
    auto fs = makePosixFileSystem();
    ASSERT_TRUE(fs->writeFileAtomic(root / "usage_cost.json", "{}", 0600).ok());
    // The device's mode is noted so that the end of the test can show that nothing was changed
    // through the link.
    struct stat zeroBefore {};
    ASSERT_EQ(::stat("/dev/zero", &zeroBefore), 0);

    const std::vector<std::string> lines = keepSpecialDataFilesAside(root);
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 tests for a prefix. What follows ".bak." is left open, here and in the
    // names looked for below.
    EXPECT_EQ(lines[0].rfind("config.json 不是普通文件（命名管道），已移到 config.json.bak.", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("spaces.json 不是普通文件（字符设备），已移到 spaces.json.bak.", 0), 0u)
        << lines[1];
    EXPECT_FALSE(fs->exists(root / "config.json"));
    EXPECT_FALSE(fs->exists(root / "spaces.json"));
    EXPECT_TRUE(fs->exists(root / "usage_cost.json"));
    EXPECT_TRUE(fs->exists(root / "notes.txt"));
    // Kept as they were: the FIFO itself and the link itself; what the link points to is untouched.
    int fifos = 0, links = 0;
    const auto names = fs->listDirectory(root);
    ASSERT_TRUE(names.ok());
    for (const std::string& name : *names) {
        struct stat st {};
        // lstat looks at the entry itself; stat would follow the link to the device, and S_ISLNK
        // would never hold.
        ASSERT_EQ(::lstat((root / name).c_str(), &st), 0);
        if (name.rfind("config.json.bak.", 0) == 0 && S_ISFIFO(st.st_mode)) ++fifos;
        if (name.rfind("spaces.json.bak.", 0) == 0 && S_ISLNK(st.st_mode) &&
            std::filesystem::read_symlink(root / name) == "/dev/zero")
            ++links;
    }
    EXPECT_EQ(fifos, 1);
    EXPECT_EQ(links, 1);
    struct stat zeroAfter {};
    ASSERT_EQ(::stat("/dev/zero", &zeroAfter), 0);
    EXPECT_EQ(zeroAfter.st_mode, zeroBefore.st_mode);
    // The moved FIFO and link still lie in this folder, so a second run must not take their new
    // names for data files and move them again.
    EXPECT_TRUE(keepSpecialDataFilesAside(root).empty());
}

TEST(Paths, FollowHomeAndXdg) {
    TempHome home;
    EXPECT_EQ(Paths::homeDirectory(), home.path());
    EXPECT_EQ(Paths::dataRoot(), home.path() / ".config" / "Zerva");
    // The variable stands in for ~/.config, with "Zerva" still added below it. It is changed
    // between two calls, so the path must be worked out anew and not remembered from the first.
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(Paths::dataRoot(), Path("/tmp/xdg-test/Zerva"));
    // The environment belongs to the whole process, so the variable is removed before another test
    // can see it.
    unsetenv("XDG_CONFIG_HOME");
}
