/*
 * Checks that file access inside a root folder stays there: reads accept only regular files
 * reached through real folders, and removal acts on a link itself instead of its target. The
 * fixture builds a root with one plain file, a pipe and two links to a second folder, whose file
 * must survive each test.
 */
#include "core/spaces/WorkspaceFiles.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zerva {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

class WorkspaceFilesTest : public ::testing::Test {
protected:
    TempDir root, outside;
    std::string r() const { return root.path().string(); }
    void SetUp() override {
        testing::writeText(outside.path() / "secret.txt", "secret\n");
        testing::writeText(root.path() / "dir/file.txt", "hello\n");
        fs::create_symlink(outside.path() / "secret.txt", root.path() / "file-link");
        fs::create_directory_symlink(outside.path(), root.path() / "dir-link");
        // Opening a pipe for reading normally blocks until a writer appears, so a careless read
        // would hang the test instead of failing it.
        ASSERT_EQ(::mkfifo((root.path() / "pipe").c_str(), 0600), 0);
    }
};

TEST_F(WorkspaceFilesTest, ReadsOnlyRegularFilesThroughRealFolders) {
    EXPECT_EQ(WorkspaceFiles::readRegularFile(r(), "dir/file.txt", 1024), "hello\n");
    // "hello\n" has 6 bytes, above the limit of 3; the result is nothing at all, not a shortened
    // text.
    EXPECT_EQ(WorkspaceFiles::readRegularFile(r(), "dir/file.txt", 3), std::nullopt); // too large
    for (const char* refused : {"file-link", "dir-link/secret.txt", "pipe", "dir", "../x", "/etc/passwd", ""})
        EXPECT_EQ(WorkspaceFiles::readRegularFile(r(), refused, 1024), std::nullopt) << refused;
}

TEST_F(WorkspaceFilesTest, RemovalNeverFollowsALink) {
    EXPECT_FALSE(WorkspaceFiles::entryExists(r(), "dir-link/secret.txt"));
    EXPECT_FALSE(WorkspaceFiles::removeEntry(r(), "dir-link/secret.txt"));
    EXPECT_TRUE(WorkspaceFiles::entryExists(r(), "file-link"));
    EXPECT_TRUE(WorkspaceFiles::removeEntry(r(), "file-link"));
    EXPECT_TRUE(WorkspaceFiles::removeEntry(r(), "dir-link"));
    EXPECT_TRUE(fs::exists(outside.path() / "secret.txt"));
    // symlink_status looks at the link itself, whereas fs::exists on the plain path would follow
    // it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.path() / "file-link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.path() / "dir-link")));
    // A folder is never removed: it may hold what no checkpoint recorded.
    EXPECT_EQ(WorkspaceFiles::entryKind(r(), "dir"), WorkspaceFiles::EntryKind::folder);
    EXPECT_FALSE(WorkspaceFiles::removeEntry(r(), "dir"));
    EXPECT_EQ(testing::readText(root.path() / "dir/file.txt"), "hello\n");
    // "." names the root itself, which must be refused like any other folder.
    EXPECT_FALSE(WorkspaceFiles::removeEntry(r(), "."));
    EXPECT_TRUE(fs::exists(root.path()));
}

} // namespace
} // namespace zerva
