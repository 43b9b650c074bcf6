#include "platform/FileSystem.hpp"
#include "platform/Paths.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zerva;
using zerva::testing::TempDir;
using zerva::testing::TempHome;

namespace {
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
    ASSERT_TRUE(fs->writeFileAtomic(file, "two", 0600).ok());
    EXPECT_EQ(*fs->readFile(file), "two");
    EXPECT_EQ(modeOf(file), 0600u);
    // No temporary files are left behind.
    EXPECT_EQ(fs->listDirectory(dir.path())->size(), 1u);
}

TEST(FileSystem, FailedWriteLeavesOldFileAndNamesPath) {
    TempDir dir;
    auto fs = makePosixFileSystem();
    Path missingDir = dir.path() / "nope" / "x.json";
    Status st = fs->writeFileAtomic(missingDir, "data", 0600);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("nope"), std::string::npos);
    auto r = fs->readFile(dir.path() / "absent");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), Status::Code::notFound);
}

TEST(FileSystem, CopyExclusiveRefusesTakenName) {
    TempDir dir;
    auto fs = makePosixFileSystem();
    ASSERT_TRUE(fs->writeFileAtomic(dir.path() / "a", "bytes", 0600).ok());
    ASSERT_TRUE(fs->copyFileExclusive(dir.path() / "a", dir.path() / "b", 0600).ok());
    EXPECT_EQ(*fs->readFile(dir.path() / "b"), "bytes");
    EXPECT_EQ(modeOf(dir.path() / "b"), 0600u);
    EXPECT_EQ(fs->copyFileExclusive(dir.path() / "a", dir.path() / "b", 0600).code(),
              Status::Code::alreadyExists);
}

TEST(FileSystem, ReadStampedGivesTheBytesAndStampOfTheFileRead) {
    TempDir dir;
    auto fs = makePosixFileSystem();
    std::string buffer = std::string(100000, 'x'); // a longer earlier file: nothing of it may remain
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
    EXPECT_EQ(refusing.readStamped(dir.path() / "f.json", buffer).status().code(), Status::Code::ioError);
}

TEST(Paths, FollowHomeAndXdg) {
    TempHome home;
    EXPECT_EQ(Paths::homeDirectory(), home.path());
    EXPECT_EQ(Paths::dataRoot(), home.path() / ".config" / "Zerva");
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(Paths::dataRoot(), Path("/tmp/xdg-test/Zerva"));
    unsetenv("XDG_CONFIG_HOME");
}
