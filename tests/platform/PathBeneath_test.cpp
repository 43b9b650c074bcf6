/*
 * Checks opening, creating, replacing and removing entries below a folder without passing through
 * symbolic links. openRoot yields the descriptor that the other operations take together with a
 * relative name, and the status code tells a refused link from a malformed name or a missing
 * entry. The opening test runs against both open and openByWalk on the same tree, so the two have
 * to agree. The tests for creating, replacing and removing also look at the place a link points
 * to, which has to stay untouched.
 */
#include "platform/PathBeneath.hpp"
#include "support/TempHome.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zerva;
using zerva::testing::TempDir;

namespace {

namespace fs = std::filesystem;

// The parent folders come first because ofstream does not create them. The stream is a temporary,
// so it is closed, and its text written out, before the function returns.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Reads up to 64 bytes from the start of the file. pread leaves the descriptor's own offset alone,
// and a failed or empty read gives an empty string.
std::string contentOf(int fd) {
    std::string out(64, '\0');
    ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Both ways of opening: openat2 where the kernel has it, and the walk it falls back to.
using Opener = Result<FileDescriptor> (*)(int, std::string_view, int, mode_t);

class PathBeneathTest : public ::testing::TestWithParam<Opener> {
protected:
    void SetUp() override {
        // The temporary path is resolved first because openRoot refuses a path that leads through
        // a link, and because the test compares this path with what pathOf returns.
        root = fs::canonical(dir.path()) / "root";
        outside = fs::canonical(dir.path()) / "outside";
        put(root / "a" / "b.txt", "inside");
        // This folder lies beside the root, so ../outside/id_rsa would reach the file if the dots
        // were followed.
        put(outside / "id_rsa", "SECRET");
        fs::create_symlink(outside, root / "out");
        fs::create_symlink(outside / "id_rsa", root / "a" / "key");
        // A relative target is resolved from the link's own folder, so this link leads to a/b.txt
        // and stays below the root. It has to be refused all the same.
        fs::create_symlink("b.txt", root / "a" / "near");
        auto opened = PathBeneath::openRoot(root.string());
        // A fatal failure in SetUp keeps the test body from running, so the body can rely on
        // rootFd.
        ASSERT_TRUE(opened) << opened.status().description();
        rootFd = std::move(opened).value();
    }
    Result<FileDescriptor> openHere(std::string_view relative, int flags = O_RDONLY) {
        // The mode matters just when a file is created, and no caller here passes O_CREAT, so 0
        // will do.
        return GetParam()(rootFd.get(), relative, flags, 0);
    }

    TempDir dir;
    fs::path root, outside;
    FileDescriptor rootFd;
};

TEST_P(PathBeneathTest, OpensNamesBelowTheRootAndNoLinkAnywhere) {
    auto file = openHere("a/b.txt");
    ASSERT_TRUE(file) << file.status().description();
    EXPECT_EQ(contentOf(file->get()), "inside");
    // Turning the descriptor back into a path shows which file was opened, beyond its content.
    EXPECT_EQ(*PathBeneath::pathOf(file->get()), (root / "a" / "b.txt").string());
    // An empty name stands for the root folder itself.
    auto self = openHere("", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(self);
    EXPECT_EQ(*PathBeneath::pathOf(self->get()), root.string());

    // A link on the way or at the end is refused, wherever it leads (even beside itself).
    for (const char* relative : {"out/id_rsa", "a/key", "a/near", "out"}) {
        auto refused = openHere(relative);
        ASSERT_FALSE(refused) << relative;
        EXPECT_EQ(refused.status().code(), Status::Code::permissionDenied) << relative;
    }
    // On Linux, O_PATH together with O_NOFOLLOW makes a plain open succeed on a link and return a
    // descriptor for the link itself, so this case needs a refusal of its own.
    auto linkItself = openHere("a/key", O_PATH);
    EXPECT_FALSE(linkItself) << "an O_PATH open must not hand out the link either";

    // These names are refused for their form. Three of them, a/../a/b.txt, a//b.txt and ./a/b.txt,
    // would lead to a file that exists below the root.
    for (const char* relative :
         {"../outside/id_rsa", "a/../a/b.txt", "/etc/passwd", "a//b.txt", "./a/b.txt"}) {
        auto refused = openHere(relative);
        ASSERT_FALSE(refused) << relative;
        EXPECT_EQ(refused.status().code(), Status::Code::invalidArgument) << relative;
    }
    auto missing = openHere("a/none.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.status().code(), Status::Code::notFound);
    // One byte over the 255 that Linux file systems commonly allow for a name. It counts as a bad
    // argument and not as a missing file.
    auto tooLong = openHere("a/" + std::string(256, 'x'));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.status().code(), Status::Code::invalidArgument);
}

INSTANTIATE_TEST_SUITE_P(Openers, PathBeneathTest,
                         ::testing::Values(static_cast<Opener>(&PathBeneath::open),
                                           static_cast<Opener>(&PathBeneath::openByWalk)));

TEST(PathBeneath, RootMustBeReachedWithoutALink) {
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "real");
    // Both names lead to the same folder, so the different results below come from the link alone.
    fs::create_symlink(base / "real", base / "alias");
    EXPECT_TRUE(PathBeneath::openRoot((base / "real").string()));
    EXPECT_FALSE(PathBeneath::openRoot((base / "alias").string()));
    EXPECT_FALSE(PathBeneath::openRoot("relative/path"));
}

TEST(PathBeneath, MakeFoldersStopsAtALinkAndAFile) {
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "root");
    fs::create_directories(base / "elsewhere");
    fs::create_symlink(base / "elsewhere", base / "root" / "hop");
    put(base / "root" / "file", "x");
    auto root = PathBeneath::openRoot((base / "root").string());
    ASSERT_TRUE(root);
    auto made = PathBeneath::makeFolders(root->get(), "x/y/z", 0755);
    ASSERT_TRUE(made) << made.status().description();
    EXPECT_TRUE(fs::is_directory(base / "root" / "x" / "y" / "z"));
    EXPECT_TRUE(PathBeneath::makeFolders(root->get(), "x/y", 0755)); // already there

    auto viaLink = PathBeneath::makeFolders(root->get(), "hop/new", 0755);
    ASSERT_FALSE(viaLink);
    EXPECT_EQ(viaLink.status().code(), Status::Code::permissionDenied);
    // A refusal that came after the folder was made would be too late, so the link's target is
    // checked as well.
    EXPECT_FALSE(fs::exists(base / "elsewhere" / "new"));
    auto viaFile = PathBeneath::makeFolders(root->get(), "file/new", 0755);
    ASSERT_FALSE(viaFile);
    EXPECT_EQ(viaFile.status().code(), Status::Code::alreadyExists);
    // The folder x exists since the first call, which leaves the 256-byte name as the sole reason
    // to refuse.
    auto tooLong = PathBeneath::makeFolders(root->get(), "x/" + std::string(256, 'n'), 0755);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.status().code(), Status::Code::invalidArgument) << tooLong.status().description();
}

TEST(PathBeneath, ReplaceFileTakesTheLongestNameAndReplacesALinkInsteadOfFollowingIt) {
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "root");
    put(base / "victim", "keep");
    fs::create_symlink(base / "victim", base / "root" / "link");
    auto root = PathBeneath::openRoot((base / "root").string());
    ASSERT_TRUE(root);

    // 255 bytes: ASCII, and UTF-8 of three bytes a character (85 × "文").
    std::string chinese;
    for (int i = 0; i < 85; ++i)
        chinese += "文";
    // At 255 bytes there is no room to add anything to the name, so a temporary file cannot be
    // named by extending the target's name. The second name has just 85 characters, which shows
    // that the limit counts bytes.
    for (const std::string& name : {std::string(255, 'n'), chinese}) {
        ASSERT_EQ(name.size(), 255u);
        Status written = PathBeneath::replaceFile(root->get(), name, "data", 0640);
        ASSERT_TRUE(written) << written.description();
        std::ifstream in(base / "root" / name);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data");
    }
    Status tooLong = PathBeneath::replaceFile(root->get(), std::string(256, 'n'), "data", 0640);
    EXPECT_EQ(tooLong.code(), Status::Code::invalidArgument);

    // The entry called link has to become a regular file with the new data. Writing through it
    // would have changed victim, which is read back below.
    ASSERT_TRUE(PathBeneath::replaceFile(root->get(), "link", "new", 0644));
    EXPECT_FALSE(fs::is_symlink(base / "root" / "link"));
    std::ifstream victim(base / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
    // No temporary is left behind.
    size_t count = 0;
    // rfind with position 0 matches at the start of the name alone, so each comparison adds 1 for
    // a name beginning with .zerva- and 0 otherwise.
    for (auto& entry : fs::directory_iterator(base / "root"))
        count += entry.path().filename().string().rfind(".zerva-", 0) == 0;
    EXPECT_EQ(count, 0u);
}

TEST(PathBeneath, RemoveEntryEmptiesFoldersButNeverFollowsALink) {
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    put(base / "keep" / "precious", "p");
    put(base / "root" / "tree" / "deep" / "f", "f");
    // This link lies inside the folder to be removed. Emptying the folder has to delete the link
    // itself and not descend into keep, or precious would be lost.
    fs::create_symlink(base / "keep", base / "root" / "tree" / "to-keep");
    fs::create_symlink(base / "keep", base / "root" / "link");
    auto root = PathBeneath::openRoot((base / "root").string());
    ASSERT_TRUE(root);
    ASSERT_TRUE(PathBeneath::removeEntry(root->get(), "tree"));
    ASSERT_TRUE(PathBeneath::removeEntry(root->get(), "link"));
    EXPECT_FALSE(fs::exists(base / "root" / "tree"));
    EXPECT_FALSE(fs::is_symlink(base / "root" / "link"));
    EXPECT_TRUE(fs::exists(base / "keep" / "precious"));
    // The parent folder is not an entry of the root, so its name is refused.
    EXPECT_FALSE(PathBeneath::removeEntry(root->get(), "..").ok());
    // Removing a name that does not exist is reported as notFound and not treated as success.
    EXPECT_EQ(PathBeneath::removeEntry(root->get(), "gone").code(), Status::Code::notFound);
}

} // namespace
