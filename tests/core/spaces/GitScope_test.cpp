/*
 * Checks which Git roots may be written to and which pathspecs a read gets, for a home folder, a
 * list of protected folders and a lanes folder inside one of them. The fixture builds a fresh
 * temporary home for each test, and the tests query its scope with plain paths.
 */
#include "core/spaces/GitScope.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

namespace fs = std::filesystem;

class GitScopeTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    // Declared after dir and before scope because members are initialised in that order and each
    // needs the one above.
    std::string home = fs::canonical(dir.path()).string();
    GitScope scope = [&] {
        for (const char* sub : {".ssh", ".config/Zerva/worktrees/proj-x", "code/proj"})
            fs::create_directories(fs::path(home) / sub);
        return GitScope(
            {home, {home + "/.ssh", home + "/.config/Zerva", "/etc"}, home + "/.config/Zerva/worktrees"});
    }();
};

TEST_F(GitScopeTest, WritesAreRefusedForHomeAndAroundProtectedFoldersButNotInLanes) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {home, false},
        {home + "/code/proj", true},
        {home + "/.ssh", false},
        {home + "/.config", false}, // holds the data folder
        {home + "/.config/Zerva/worktrees", false},
        {home + "/.config/Zerva/worktrees/proj-x", true},
        {"/etc", false},
        {"/", false},
    };
    for (const auto& [root, allowed] : cases)
        EXPECT_EQ(!scope.writeRefusal(root).has_value(), allowed) << root;
    EXPECT_EQ(*scope.writeRefusal(home), "Git 仓库的根目录是主目录（" + home + "），已拒绝在此执行写操作");
}

TEST_F(GitScopeTest, ReadsStayInTheFolderAndLeaveProtectedFoldersOut) {
    using Specs = std::optional<std::vector<std::string>>;
    EXPECT_EQ(scope.readPathspecs(home, "code/proj/"), Specs({"."}));
    // Exclusions are written relative to the root; /etc lies outside home, so it adds none.
    EXPECT_EQ(scope.readPathspecs(home, ""),
              Specs({".", ":(top,exclude,literal).ssh", ":(top,exclude,literal).config/Zerva"}));
    // No value means the read is refused, unlike a list of pathspecs.
    EXPECT_EQ(scope.readPathspecs(home, ".ssh/"), std::nullopt);
    EXPECT_EQ(scope.readPathspecs(home + "/.config/Zerva/worktrees/proj-x", ""), Specs({"."}));
}

} // namespace
} // namespace zerva
