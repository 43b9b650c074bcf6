/*
 * Checks which local paths may be read, written or removed, with real folders and links on disk. A
 * path is first resolved to where the kernel would land, and the rules then judge that place
 * rather than the text that was given. The fixture builds a home folder with links that lead to
 * allowed folders, to denied ones, to a missing file and to themselves. Later tests repeat the
 * same decisions through the operations that open or create things, which report a Status when
 * they refuse.
 */
#include "core/router/WorkspacePathPolicy.hpp"
#include "support/BuildPaths.hpp"
#include "support/TempHome.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>

namespace zerva {
namespace {

namespace fs = std::filesystem;
using testing::writeText;

// A sandbox outside /tmp: "/tmp" is a root of its own, so a home folder under it would make every write
// there allowed. The build's test folder never lies there.
std::string sandboxBase() {
    // weakly_canonical accepts a path whose last parts do not exist yet; the Sandbox constructor
    // creates them.
    return fs::weakly_canonical(zerva::testing::testTmpDir()).string() + "/sandboxes";
}

// Owns one fresh folder for a test and deletes it with everything below it at the end. Links
// inside are removed as links, not followed.
class Sandbox {
public:
    Sandbox() {
        const std::string base = sandboxBase();
        fs::create_directories(base);
        // mkdtemp replaces the six X in place, so pattern holds the real folder name afterwards.
        // The name is made canonical because the tests compare it with resolved paths, and a link
        // above it would make them differ.
        std::string pattern = base + "/policy-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        root_ = fs::canonical(pattern).string();
    }
    ~Sandbox() {
        // The error_code form keeps a failed clean-up from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

class WorkspacePathPolicyTest : public ::testing::Test {
protected:
    WorkspacePathPolicyTest() {
        for (const char* sub : {"/Desktop", "/Documents", "/.ssh", "/.hermes/media",
                                "/.config/Zerva/CodexWorkMedia", "/.local/share/keyrings"})
            fs::create_directories(home + sub);
        fs::create_directories(sandbox.root() + "/work");
        fs::create_directories(sandbox.root() + "/temp");
        writeText(home + "/.ssh/id_rsa", "secret");
        writeText(home + "/.bashrc", "x");
        // Link targets are relative to Desktop, so "../.ssh" is the .ssh folder in home. The file
        // behind "dangling" is deliberately not created, and "loop" points to itself.
        fs::create_directory_symlink("../.ssh", home + "/Desktop/keys");
        fs::create_directory_symlink("../Documents", home + "/Desktop/docs");
        fs::create_symlink("../.ssh/authorized_keys", home + "/Desktop/dangling");
        fs::create_symlink("loop", home + "/Desktop/loop");
    }

    // The folders are passed in, so the rules do not depend on the home or temp folder of whoever
    // runs the tests. The "work" folder exists on disk but counts only when a test lists it as a
    // workspace.
    WorkspacePathPolicy policy(std::vector<std::string> workspaces = {}) const {
        WorkspacePathPolicy::Folders folders;
        folders.home = home;
        folders.dataRoot = home + "/.config/Zerva";
        folders.temp = sandbox.root() + "/temp";
        folders.workspaces = std::move(workspaces);
        return WorkspacePathPolicy(folders);
    }

    // The sandbox must be declared before home, whose initializer reads its root.
    Sandbox sandbox;
    std::string home = sandbox.root() + "/home";
};

TEST_F(WorkspacePathPolicyTest, ResolvesInKernelOrderAndNormalisesOnlyTheMissingPart) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    const std::string h = home;
    // An example of the walk: in "Desktop/new/../../.ssh/x" the folder "new" is missing, the first
    // ".." cancels it, the second climbs to home, and ".ssh/x" is then looked up from there. The
    // last two rows have no answer: a link loop has no end, and ".bashrc" is a file, so nothing
    // can be climbed out of it.
    const std::vector<Case> cases = {
        // ".." after a link climbs from the link's target, not from the link's folder.
        {h + "/Desktop/keys/..", h},
        {h + "/Desktop/keys/../Desktop", h + "/Desktop"},
        {h + "/Desktop/keys/id_rsa", h + "/.ssh/id_rsa"},
        {h + "//Desktop/./docs/", h + "/Documents"},
        // Missing parts are normalised as text...
        {h + "/Desktop/new/a/../b", h + "/Desktop/new/b"},
        {h + "/Desktop/new/../../.ssh/x", h + "/.ssh/x"},
        // ...and text that climbs back into existing folders is walked again, links included.
        {h + "/Desktop/new/../keys/x", h + "/.ssh/x"},
        // A dangling link leads to where a write through it would land.
        {h + "/Desktop/dangling", h + "/.ssh/authorized_keys"},
        {h + "/Desktop/loop/x", std::nullopt},
        {h + "/.bashrc/..", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(WorkspacePathPolicy::resolve(c.input), c.expected);
    }
    // A relative path is taken against the current folder.
    EXPECT_EQ(WorkspacePathPolicy::resolve("no-such-entry-zerva/../b"),
              fs::canonical(fs::current_path()).string() + "/b");
    // The entry form keeps a final link as it is.
    EXPECT_EQ(WorkspacePathPolicy::resolveEntry(h + "/Desktop/../Desktop/keys"), h + "/Desktop/keys");
    // A final ".." is not an entry that could be kept, so the link is followed and the result is
    // the parent of .ssh, which is home.
    EXPECT_EQ(WorkspacePathPolicy::resolveEntry(h + "/Desktop/keys/.."), h);
}

TEST_F(WorkspacePathPolicyTest, PathsWithControlBytesNeverResolve) {
    // "<root>/\0" would pass as a name inside the root while the kernel sees the root itself.
    const std::string nul(1, '\0');
    // The rows put the byte alone as a name, at the end of a middle part and after a letter, and
    // cover NUL, 0x1f (the last control code before the space) and 0x7f (DEL).
    for (const std::string& path :
         {home + "/Documents/" + nul, home + "/Documents" + nul + "/x",
          home + "/Documents/a" + std::string(1, '\x1f'), home + "/Documents/\x7f"}) {
        EXPECT_FALSE(WorkspacePathPolicy::resolve(path)) << path;
        EXPECT_FALSE(WorkspacePathPolicy::resolveEntry(path)) << path;
        EXPECT_FALSE(policy().checkedEntryPath(path)) << path;
        EXPECT_FALSE(policy().checkedPath(path, false, false)) << path;
    }
}

TEST_F(WorkspacePathPolicyTest, StandardizesText) {
    // Doubled slashes, "." and a final slash vanish, and "c/.." cancels out. At the root ".." has
    // nowhere to climb and stays there.
    EXPECT_EQ(WorkspacePathPolicy::standardize("/a//b/./c/../"), "/a/b");
    EXPECT_EQ(WorkspacePathPolicy::standardize("/../x"), "/x");
    EXPECT_EQ(WorkspacePathPolicy::standardize("/.."), "/");
}

TEST_F(WorkspacePathPolicyTest, RulesForReadsWritesAndDeletions) {
    enum Op { read, write, remove };
    struct Case {
        std::string path;
        Op op;
        bool allowed;
    };
    const std::string h = home;
    const std::string work = sandbox.root() + "/work";
    // The resolved place decides. "Desktop/keys/../x.txt" goes through the link to .ssh and up to
    // home, which is read-only, so the write is refused although the text starts with Desktop.
    // Narrow exceptions sit inside denied folders: .hermes/media and CodexWorkMedia can be read
    // while their neighbours cannot.
    const std::vector<Case> cases = {
        {h + "/notes.txt", read, true},
        {h + "/notes.txt", write, false}, // home is a read-only root
        {h + "/.bashrc", read, true},
        {h + "/.bashrc", remove, false}, // dot rule
        {h, write, false},
        {h + "/Desktop/a.txt", write, true},
        {h + "/Desktop/sub/deeper/a.txt", write, true},
        {h + "/Desktop", write, false}, // a root is never a target of the mutating routes
        {h + "/Desktop", remove, false},
        {h + "/Desktop", read, true},
        {h + "/Desktop/../.ssh/id_rsa", read, false},
        {h + "/Desktop/keys/id_rsa", read, false},
        {h + "/Desktop/dangling", write, false},
        {h + "/Desktop/keys/../x.txt", write, false}, // lands directly in home, not on the Desktop
        {h + "/.hermes/media/a.png", read, true},
        {h + "/.hermes/media/a.png", write, false},
        {h + "/.hermes/config.yaml", read, false},
        {h + "/.config/Zerva/config.json", read, false},
        {h + "/.config/Zerva/CodexWorkMedia/ab.png", read, true},
        {h + "/.local/share/keyrings/login.keyring", read, false},
        {sandbox.root() + "/temp/upload.bin", write, true},
        {"/tmp/zerva-policy-probe", write, true},
        {"/etc/passwd", read, false},
        {"/usr/bin/env", read, false},
        {work + "/a.txt", write, false}, // not configured here
    };
    auto p = policy();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " op " + std::to_string(c.op));
        // Writing and removing pass the same two flags, so both go by the strict rules; the
        // operation's name is there to make a failing row readable.
        bool mutating = c.op != read;
        EXPECT_EQ(p.isAllowedLocalFilePath(c.path, mutating, mutating), c.allowed);
    }
}

TEST_F(WorkspacePathPolicyTest, ConfiguredWorkspaces) {
    const std::string work = sandbox.root() + "/work";
    auto withWork = policy({work});
    // "src" does not exist, yet the path is allowed: a file may be checked before its folders are
    // made. The workspace itself is refused as a target.
    EXPECT_EQ(withWork.checkedPath(work + "/src/new.txt", true, true), work + "/src/new.txt");
    EXPECT_FALSE(withWork.isAllowedLocalFilePath(work, true, true));
    // A workspace equal to home adds nothing.
    auto homeOnly = policy({home});
    EXPECT_FALSE(homeOnly.isAllowedLocalFilePath(home + "/notes.txt", true, true));
    // Comparing the number of roots shows that home was dropped from the list, not merely outvoted
    // by another rule.
    EXPECT_EQ(homeOnly.writeRoots().size(), policy().writeRoots().size());
    // "/" opens everything the denied folders leave, but is never a target itself.
    auto everything = policy({"/"});
    EXPECT_TRUE(everything.isAllowedLocalFilePath(sandbox.root() + "/elsewhere/x", true, true));
    EXPECT_FALSE(everything.isAllowedLocalFilePath("/", true, true));
    EXPECT_FALSE(everything.isAllowedLocalFilePath("/etc/hosts", false, false));
    EXPECT_FALSE(everything.isAllowedLocalFilePath(home + "/.ssh/id_rsa", false, false));
}

TEST_F(WorkspacePathPolicyTest, RemovalActsOnTheLinkItselfAndChecksItsTarget) {
    auto p = policy();
    // What comes back is the link's own path, since removal must unlink the link and not the
    // folder behind it. Its target is still judged: "docs" leads to Documents and passes, "keys"
    // leads to .ssh and does not.
    EXPECT_EQ(p.checkedEntryPath(home + "/Desktop/docs"), home + "/Desktop/docs");
    EXPECT_EQ(p.checkedEntryPath(home + "/Desktop/keys"), std::nullopt);
    EXPECT_EQ(p.checkedEntryPath(home + "/Desktop/keys/id_rsa"), std::nullopt);
    EXPECT_EQ(p.checkedEntryPath(home + "/Desktop/docs/.."), std::nullopt); // home itself
    EXPECT_EQ(p.checkedEntryPath(home + "/Desktop/new.txt"), home + "/Desktop/new.txt");
}

TEST_F(WorkspacePathPolicyTest, DescriptorOperationsActOnlyWhereTheRulesAllow) {
    auto p = policy();
    writeText(home + "/Documents/keep.txt", "keep");
    auto read = p.openChecked(home + "/Desktop/docs/keep.txt", false, false, O_RDONLY);
    ASSERT_TRUE(read) << read.status().description();
    // The request went through the "docs" link, but the reported path is the real one in
    // Documents.
    EXPECT_EQ(read->path, home + "/Documents/keep.txt");
    for (const std::string& denied : {home + "/Desktop/keys/id_rsa", home + "/.ssh/id_rsa"}) {
        auto refused = p.openChecked(denied, false, false, O_RDONLY);
        ASSERT_FALSE(refused) << denied;
        // Both files exist, or are reached through a link that does, so the code must say that the
        // rules refused, not that nothing was found.
        EXPECT_EQ(refused.status().code(), Status::Code::permissionDenied) << denied;
    }
    // The file is created first, so the refusal below cannot come from a missing file. Documents
    // is an allowed folder; it is the name that is denied.
    writeText(home + "/Documents/.bash_history", "ls");
    EXPECT_FALSE(p.openChecked(home + "/Documents/.bash_history", false, false, O_RDONLY));

    // Neither "a" nor "b" exists, so one call has to make both levels.
    auto made = p.makeFolders(home + "/Documents/a/b");
    ASSERT_TRUE(made) << made.status().description();
    EXPECT_EQ(made->path, home + "/Documents/a/b");
    auto entry = p.openForWriting(home + "/Desktop/dangling");
    EXPECT_FALSE(entry); // the link's target is in ~/.ssh
    // The folder "new" is missing and is made on the way. The result keeps the last name apart
    // from the full path.
    auto write = p.openForWriting(home + "/Documents/new/x.txt");
    ASSERT_TRUE(write) << write.status().description();
    EXPECT_EQ(write->name, "x.txt");
    EXPECT_EQ(write->path, home + "/Documents/new/x.txt");

    // A root not made yet (~/code) is made by the first write below it.
    auto inCode = p.openForWriting(home + "/code/proj/a.txt");
    ASSERT_TRUE(inCode) << inCode.status().description();
    EXPECT_TRUE(fs::is_directory(home + "/code/proj"));

    // Linux file systems commonly allow 255 bytes in one name, and this has 256. It must be
    // reported as a bad argument, whether the long name is last or, as in the third call, a folder
    // in the middle.
    const std::string tooLong = home + "/Documents/" + std::string(256, 'n');
    for (auto status : {p.openForWriting(tooLong).status(), p.makeFolders(tooLong).status(),
                        p.makeFolders(tooLong + "/x").status()})
        EXPECT_EQ(status.code(), Status::Code::invalidArgument) << status.description();

    auto removal = p.openForRemoval(home + "/Desktop/docs");
    ASSERT_TRUE(removal);
    // The name is that of the link, "docs", and not "Documents", so an unlink by this name leaves
    // the real folder alone.
    EXPECT_EQ(removal->name, "docs");
    EXPECT_FALSE(p.openForRemoval(home + "/Desktop/keys"));
}

TEST_F(WorkspacePathPolicyTest, ADifferentConfigFolderIsDeniedToo) {
    // The config folder lies inside the configured workspace on purpose: the denial has to win
    // over the root that would otherwise allow it. The neighbouring a.txt shows that the rest of
    // the workspace stays readable.
    const std::string config = sandbox.root() + "/work/zerva-config";
    fs::create_directories(config);
    testing::TempHome isolated; // forCurrentUser reads $HOME
    auto p = WorkspacePathPolicy::forCurrentUser({sandbox.root() + "/work"}, config);
    EXPECT_TRUE(p.isAllowedLocalFilePath(sandbox.root() + "/work/a.txt", false, false));
    EXPECT_FALSE(p.isAllowedLocalFilePath(config + "/config.json", false, false));
}

} // namespace
} // namespace zerva
