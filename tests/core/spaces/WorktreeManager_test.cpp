/*
 * Checks the life of worktree lanes on real repositories: creating, listing, testing for
 * conflicts, merging and removing. A lane is a folder plus a branch with the same random suffix,
 * and the tests look at both, since an operation may drop one and keep the other. Refusals matter
 * as much as successes: after each group of them, the tests compare heads, refs, files or branches
 * with the state before. Lanes are named by path, so several tests spell one folder in different
 * ways.
 */
#include "core/spaces/WorkspaceCheckpointManager.hpp"
#include "core/spaces/WorktreeManager.hpp"
#include "platform/Regex.hpp"
#include "platform/Text.hpp"
#include "support/GitRepo.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace zerva {
namespace {

namespace WM = WorktreeManager;
using testing::GitRepo;
using testing::runGitOk;
using testing::TempHome;
using Kind = WorktreeError::Kind;
namespace fs = std::filesystem;

class WorktreeTest : public ::testing::Test {
protected:
    // Must stay declared before repo, which is built from home.path(). The blank and capitals in
    // "My Repo" put both path handling and slug making to the test.
    TempHome home;
    GitRepo repo{home.path(), "My Repo"};
    void SetUp() override {
        repo.write("shared.txt", "one\ntwo\nthree\n");
        repo.write("other.txt", "x\n");
        repo.write("clean.txt", "c\n");
        repo.commitAll("initial");
    }
    // Git lists branches sorted by name, so expected lists must be in that order, with "main"
    // ahead of "zerva/...".
    std::vector<std::string> branches() const {
        std::vector<std::string> out;
        for (auto& b : Text::split(repo.git({"branch", "--format=%(refname:short)"}), '\n'))
            if (!b.empty()) out.push_back(b);
        return out;
    }
    // ASSERT macros need a function that returns void, so a failure is recorded with EXPECT and an
    // empty lane is returned; the calling test then carries on with an empty path.
    WorktreeLane lane(const std::string& name) {
        auto made = WM::createWorktree(repo.str(), name, std::nullopt);
        EXPECT_TRUE(made) << made.error().description();
        return made ? *made : WorktreeLane{};
    }
};

TEST(WorktreeSlugTest, Table) {
    // The "a---b" row pins an odd result: three dashes become two, as when each pair is replaced
    // by one dash in a single pass. Letters outside ASCII are kept, dashes and underscores at the
    // ends are dropped, and 40 characters are cut to 32.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Add Login Page!!  ", "add-login-page"},
        {"a---b", "a--b"},
        {"___", ""},
        {"修复 登录", "修复-登录"},
        {std::string(40, 'q'), std::string(32, 'q')},
        {"-_x_-", "x"},
        {"Feature/New UI", "feature-new-ui"},
    };
    for (const auto& [name, slug] : cases)
        EXPECT_EQ(WM::sanitizeSlug(name), slug) << name;
}

TEST_F(WorktreeTest, CreateNamesFolderAndBranchAndListsTheLane) {
    // The trailing slash must not change the repository name used for the folder. A base ref of
    // blanks counts as none, so the lane starts at HEAD.
    auto made = WM::createWorktree(repo.str() + "/", "api", std::string("   "));
    ASSERT_TRUE(made) << made.error().description();
    const std::string folderName = fs::path(made->path).filename().string();
    auto suffix = Regex::compile("^my-repo-api-([0-9a-f]{5})$");
    ASSERT_TRUE(suffix->matches(folderName)) << folderName;
    EXPECT_EQ(fs::path(made->path).parent_path(), home.dataRoot() / "worktrees");
    // Folder and branch end in the same five hex digits, so my-repo-api-0a1b2 goes with
    // zerva/api-0a1b2.
    EXPECT_EQ(made->branch, "zerva/api-" + folderName.substr(folderName.size() - 5));
    // Creation reports git's own short hash, while the listing below gives the first 8 characters.
    // The two can differ in length, so the lanes are matched by path and branch and not as whole
    // values.
    EXPECT_EQ(made->commitHash, Text::trim(repo.git({"rev-parse", "--short", "HEAD"})));
    EXPECT_FALSE(made->isMain);
    EXPECT_TRUE(made->isManaged);

    // An untracked file is enough to make the lane dirty.
    testing::writeText(fs::path(made->path) / "dirty.txt", "d\n");
    auto lanes = WM::listWorktrees(repo.str());
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_TRUE(lanes[0].isMain);
    EXPECT_FALSE(lanes[0].isManaged);
    EXPECT_EQ(lanes[0].branch, "main");
    EXPECT_EQ(lanes[0].commitHash, repo.head().substr(0, 8));
    EXPECT_EQ(lanes[1].path, made->path);
    EXPECT_EQ(lanes[1].branch, made->branch);
    EXPECT_TRUE(lanes[1].isManaged);
    EXPECT_FALSE(lanes[1].isMain);
    EXPECT_EQ(lanes[1].dirtyFileCount, 1);
    EXPECT_EQ(lanes[1].jsonDict().at("name"), folderName);

    Json stored = lanes[1];
    EXPECT_EQ(stored.get<WorktreeLane>(), lanes[1]);
    // A stored lane with a key missing is rejected on decoding; no default value is filled in.
    Json missing = stored;
    missing.erase("isManaged");
    EXPECT_THROW(missing.get<WorktreeLane>(), DecodeError);
}

TEST_F(WorktreeTest, RefusedNamesAndBaseRefs) {
    // The slug of "___" is empty, which would leave a lane without a name.
    EXPECT_EQ(WM::createWorktree(repo.str(), "___", std::nullopt).error().kind, Kind::invalidName);
    testing::TempDir plain;
    EXPECT_EQ(WM::createWorktree(plain.path().string(), "x", std::nullopt).error().kind,
              Kind::notAGitRepository);
    EXPECT_TRUE(WM::listWorktrees(plain.path().string()).empty());

    // "-f" would be read as --force by `worktree add`; none of these may make a lane or a branch.
    for (const std::string& base :
         std::vector<std::string>{"-f", "--detach", " -b x", "no-such-branch", "main:shared.txt"}) {
        // Each base fails for its own reason: some look like options, also after a leading blank,
        // one does not exist, and "main:shared.txt" names a file's content and not a commit.
        auto r = WM::createWorktree(repo.str(), "lane", base);
        ASSERT_FALSE(r) << base;
        EXPECT_EQ(r.error().kind, Kind::gitFailed) << base;
        EXPECT_TRUE(Text::startsWith(r.error().description(), "Git Worktree 操作失败：")) << base;
    }
    EXPECT_EQ(branches(), std::vector<std::string>{"main"});
    EXPECT_EQ(WM::listWorktrees(repo.str()).size(), 1u);
    // is_empty throws when the folder does not exist, so this line also requires that the
    // worktrees folder has been created by now.
    EXPECT_TRUE(fs::is_empty(home.dataRoot() / "worktrees"));

    // The base is the branch main despite the lane's name. Blanks around it are trimmed, and main
    // being checked out already does no harm because the lane gets a new branch.
    auto fromTag = WM::createWorktree(repo.str(), "tagged", std::string(" main "));
    EXPECT_TRUE(fromTag) << fromTag.error().description();
}

TEST_F(WorktreeTest, DryMergeOfARealConflictNamesExactlyTheConflictingFiles) {
    auto l = lane("conflict");
    // The lane's edits stay uncommitted while main's are committed, so the check has to take the
    // lane's working files into account. Both sides change the same line of shared.txt and of
    // other.txt, but only the lane changes clean.txt, which therefore merges and must not be
    // listed.
    testing::writeText(fs::path(l.path) / "shared.txt", "one\nLANE\nthree\n");
    testing::writeText(fs::path(l.path) / "other.txt", "lane\n");
    testing::writeText(fs::path(l.path) / "clean.txt", "c\nlane adds\n");
    repo.write("shared.txt", "one\nMAIN\nthree\n");
    repo.write("other.txt", "main\n");
    repo.commitAll("main side");
    const std::string mainHead = repo.head();

    auto checked = WM::checkMergeConflicts(repo.str(), l.path);
    ASSERT_TRUE(checked) << checked.error().description();
    const WorktreeConflictCheck& check = *checked;
    EXPECT_TRUE(check.hasConflicts);
    EXPECT_EQ(check.conflictingFiles, (std::vector<std::string>{"other.txt", "shared.txt"}));
    EXPECT_EQ(check.summary, "检测到 2 个冲突文件");
    EXPECT_EQ(check.jsonDict(), (Json{{"ok", true},
                                      {"has_conflicts", true},
                                      {"conflicting_files", {"other.txt", "shared.txt"}},
                                      {"summary", "检测到 2 个冲突文件"}}));
    // The dry merge changed nothing: not the main tree, not the lane's files.
    EXPECT_EQ(repo.head(), mainHead);
    // Empty status output means that no conflict markers, staged files or unfinished merge are
    // left in the main tree.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(testing::readText(fs::path(l.path) / "shared.txt"), "one\nLANE\nthree\n");

    // Cleanup is requested, but the conflict must end the call before it: the failed merge is
    // rolled back in the main tree and the lane stays.
    auto merge = WM::mergeAndCleanup(repo.str(), l.path, "", true);
    ASSERT_FALSE(merge);
    EXPECT_EQ(merge.error().kind, Kind::mergeConflict);
    EXPECT_TRUE(Text::startsWith(merge.error().description(), "检测到合并冲突（"));
    EXPECT_NE(merge.error().description().find("CONFLICT"), std::string::npos);
    EXPECT_EQ(repo.head(), mainHead);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(repo.read("shared.txt"), "one\nMAIN\nthree\n");
    EXPECT_TRUE(fs::exists(l.path)); // the lane stays, with its commit
    // Unlike the dry check, the real merge first commits the lane's pending files. That commit
    // remains on the lane after the conflict, so the work is not lost; with an empty message the
    // default subject is used.
    EXPECT_EQ(Text::trim(runGitOk(l.path, {"log", "-1", "--format=%s"})),
              "chore(worktree): finalize lane " + l.branch);
}

TEST_F(WorktreeTest, CleanLaneMergesAndIsCleanedUp) {
    auto l = lane("feature");
    auto check = WM::checkMergeConflicts(repo.str(), l.path);
    ASSERT_TRUE(check) << check.error().description();
    EXPECT_EQ(*check, (WorktreeConflictCheck{false, {}, "无冲突，可安全一键合并"}));
    testing::writeText(fs::path(l.path) / "feature.txt", "f\n");
    // feature.txt has not been committed, so the call has to commit it on the lane before it can
    // merge. A message of blanks counts as empty and gives the default subjects.
    auto merged = WM::mergeAndCleanup(repo.str(), l.path, "  ", true);
    ASSERT_TRUE(merged) << merged.error().description();
    EXPECT_EQ(merged->mergedBranch, l.branch);
    EXPECT_EQ(merged->targetBranch, "main");
    EXPECT_TRUE(merged->cleanedUp);
    EXPECT_EQ(repo.read("feature.txt"), "f\n");
    EXPECT_EQ(Text::trim(repo.git({"log", "-1", "--format=%s"})), "Merge worktree lane " + l.branch);
    // HEAD^2 exists only on a real merge commit. Main has not moved since the lane was made, so a
    // plain git merge would fast-forward and there would be no second parent to read.
    EXPECT_EQ(Text::trim(repo.git({"log", "-1", "--format=%s", "HEAD^2"})),
              "chore(worktree): finalize lane " + l.branch);
    EXPECT_FALSE(fs::exists(l.path));
    // Cleanup covers the lane's branch as well as its folder.
    EXPECT_EQ(branches(), std::vector<std::string>{"main"});
    EXPECT_EQ(WM::listWorktrees(repo.str()).size(), 1u);
    // The main tree was checkpointed before the merge.
    auto checkpoints = WorkspaceCheckpointManager::listCheckpoints(repo.str(), 20);
    // Searches by agent and label, so the check does not depend on how many checkpoints the merge
    // leaves.
    EXPECT_TRUE(std::any_of(checkpoints.begin(), checkpoints.end(), [](auto& c) {
        return c.agentName == "Worktree Merge" && c.label == "合并并行车道前自动备份";
    }));
}

TEST_F(WorktreeTest, LaneWithoutChangesMergesWithoutANewLaneCommit) {
    auto l = lane("same");
    const std::string laneHead = Text::trim(runGitOk(l.path, {"rev-parse", "HEAD"}));
    auto merged = WM::mergeAndCleanup(repo.str(), l.path, "msg", false);
    ASSERT_TRUE(merged) << merged.error().description();
    EXPECT_FALSE(merged->cleanedUp);
    // With nothing to commit, the lane's head must not move: no empty finalize commit is made.
    EXPECT_EQ(Text::trim(runGitOk(l.path, {"rev-parse", "HEAD"})), laneHead);
    EXPECT_TRUE(fs::exists(l.path));
    EXPECT_EQ(merged->jsonDict().at("merged_branch"), l.branch);
}

TEST_F(WorktreeTest, MainTreeIsNeverMergedOrRemovedAndDetachedLanesAreRefused) {
    for (const std::string& main :
         std::vector<std::string>{repo.str(), repo.str() + "/", "~/My Repo", "~/My Repo/"}) {
        // All four spellings lead to the main tree, so the guard has to compare resolved paths and
        // not the text it was given.
        EXPECT_EQ(WM::mergeAndCleanup(repo.str(), main, "m", true).error().kind,
                  Kind::cannotModifyMainWorktree)
            << main;
        EXPECT_EQ(WM::removeWorktree(repo.str(), main, true).error().kind, Kind::cannotModifyMainWorktree)
            << main;
    }
    EXPECT_TRUE(
        WorkspaceCheckpointManager::listCheckpoints(repo.str(), 20).empty()); // refused before any checkpoint
    EXPECT_TRUE(fs::exists(repo.path() / "shared.txt"));

    const fs::path detached = home.path() / "detached";
    // Made with git directly and outside the data root, so it is listed but does not count as
    // managed.
    repo.git({"worktree", "add", "--detach", detached.string()});
    auto lanes = WM::listWorktrees(repo.str());
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(lanes[1].branch, "detached");
    EXPECT_FALSE(lanes[1].isManaged);
    // A lane without a branch has nothing to merge by name, so it is refused; "detached" in the
    // listing is a placeholder and not a branch.
    auto merge = WM::mergeAndCleanup(repo.str(), detached.string(), "m", false);
    ASSERT_FALSE(merge);
    EXPECT_EQ(merge.error().description(), "Git Worktree 操作失败：无法解析 Worktree 分支名");
}

TEST_F(WorktreeTest, RemoveDeletesOnlyZervaBranchesAndOnlyKnownFolders) {
    // A clean lane of ours goes, with its merged "zerva/" branch.
    auto l = lane("gone");
    ASSERT_TRUE(WM::removeWorktree(repo.str(), l.path, true));
    EXPECT_FALSE(fs::exists(l.path));
    EXPECT_EQ(branches(), std::vector<std::string>{"main"});

    // A clean lane whose branch holds commits never merged: the folder goes, the branch and its work stay.
    auto committed = lane("committed");
    testing::writeText(fs::path(committed.path) / "work.txt", "w\n");
    runGitOk(committed.path, {"add", "-A"});
    // Names an identity for this one commit, so it does not depend on the user's git
    // configuration.
    runGitOk(committed.path,
             {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "w"});
    // Success here means that the folder is gone; the call still succeeds when the branch is kept
    // for its unmerged commit.
    ASSERT_TRUE(WM::removeWorktree(repo.str(), committed.path, true));
    EXPECT_EQ(branches(), (std::vector<std::string>{"main", committed.branch}));

    // Uncommitted changes or a lock: git keeps the lane and the gateway says why, deleting nothing itself.
    auto dirty = lane("dirty");
    testing::writeText(fs::path(dirty.path) / "draft.txt", "unsaved\n");
    auto locked = lane("locked");
    repo.git({"worktree", "lock", locked.path});
    // The two lanes are refused on different grounds, one for an untracked file and one for its
    // lock, yet both must give the same kind of error and keep their folders.
    for (const auto* kept : {&dirty, &locked}) {
        auto refused = WM::removeWorktree(repo.str(), kept->path, true);
        ASSERT_FALSE(refused) << kept->path;
        EXPECT_EQ(refused.error().kind, Kind::laneNotRemoved);
        EXPECT_TRUE(Text::startsWith(refused.error().description(), "未移除并行车道"));
        EXPECT_TRUE(fs::is_directory(kept->path));
    }
    EXPECT_EQ(testing::readText(fs::path(dirty.path) / "draft.txt"), "unsaved\n");

    // The user's own working tree is never the gateway's to remove, clean or not.
    const fs::path userLane = home.path() / "user-lane";
    // Git knows this lane and it is clean, so only its place outside the managed folder can be the
    // reason for refusing it.
    repo.git({"worktree", "add", "-b", "mine", userLane.string()});
    auto mine = WM::removeWorktree(repo.str(), userLane.string(), true);
    ASSERT_FALSE(mine);
    EXPECT_EQ(mine.error().kind, Kind::notManagedLane);
    EXPECT_TRUE(fs::exists(userLane / "shared.txt"));

    // A folder git does not know as a lane is refused and never deleted, nor the home folder for "".
    const fs::path stranger = home.path() / "stranger";
    testing::writeText(stranger / "keep.txt", "k\n");
    for (const std::string& path : {stranger.string(), std::string(), std::string("-x")}) {
        auto refused = WM::removeWorktree(repo.str(), path, true);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().kind, Kind::unknownLane) << path;
    }
    EXPECT_EQ(testing::readText(stranger / "keep.txt"), "k\n");
    EXPECT_TRUE(fs::exists(repo.path() / "shared.txt"));
    // In name order. The branch of the first lane is missing because it was removed, while the
    // refused lanes and the unmerged one keep theirs.
    EXPECT_EQ(branches(),
              (std::vector<std::string>{"main", "mine", committed.branch, dirty.branch, locked.branch}));
}

TEST_F(WorktreeTest, OnlyTheRepositorysOwnLanesAreCheckedMergedOrRemoved) {
    auto own = lane("own");
    // Another repository with a lane of the same branch name as one of ours.
    GitRepo other{home.path(), "Other"};
    other.write("o.txt", "o\n");
    other.commitAll("other");
    auto otherLane = WM::createWorktree(other.str(), "own", std::nullopt);
    ASSERT_TRUE(otherLane) << otherLane.error().description();
    // Gives this repository a branch with the name of the other one's lane. A lookup that went by
    // branch name would accept the foreign folder, so lanes must be matched by path within the
    // repository.
    repo.git({"branch", otherLane->branch});
    testing::writeText(fs::path(otherLane->path) / "lane.txt", "l\n");
    const fs::path plain = home.path() / "plain";
    testing::writeText(plain / "p.txt", "p\n");

    const std::string mainHead = repo.head(), otherHead = other.head();
    // Lists every ref with its hash, so comparing this text later reveals a moved branch as well
    // as a new checkpoint.
    const std::string otherRefs = other.git({"for-each-ref"});
    // The last entry goes up from the own lane to the folder that holds the lanes: a path that
    // merely begins with a known lane must not pass for it.
    for (const std::string& forged : std::vector<std::string>{otherLane->path, other.str(), plain.string(),
                                                              "~/plain", "", "/", own.path + "/.."}) {
        auto check = WM::checkMergeConflicts(repo.str(), forged);
        ASSERT_FALSE(check) << forged;
        auto merge = WM::mergeAndCleanup(repo.str(), forged, "m", true);
        ASSERT_FALSE(merge) << forged;
        for (const auto* refused : {&check.error(), &merge.error()}) {
            EXPECT_EQ(refused->kind, Kind::unknownLane) << forged;
            EXPECT_EQ(refused->description(), "未找到该仓库的 Worktree 车道");
        }
        auto removed = WM::removeWorktree(repo.str(), forged, true);
        ASSERT_FALSE(removed) << forged;
        EXPECT_EQ(removed.error().kind, Kind::unknownLane) << forged;
    }
    // Nothing was committed, checkpointed, merged or removed in either repository.
    EXPECT_EQ(repo.head(), mainHead);
    EXPECT_EQ(other.head(), otherHead);
    EXPECT_EQ(other.git({"for-each-ref"}), otherRefs);
    EXPECT_EQ(other.git({"status", "--porcelain"}), "");
    EXPECT_EQ(testing::readText(fs::path(otherLane->path) / "lane.txt"), "l\n");
    EXPECT_TRUE(WorkspaceCheckpointManager::listCheckpoints(repo.str(), 20).empty());
    // Both lane branches start with "zerva/own-" and differ only in random digits, so their order
    // is unknown until they are sorted.
    std::vector<std::string> expected{"main", otherLane->branch, own.branch};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(branches(), expected);
    EXPECT_EQ(WM::listWorktrees(other.str()).size(), 2u);

    // The own lane, named with "~" and a trailing slash, is accepted.
    const std::string homeText = home.path().string();
    // Guards the substr below, which cuts the home folder off the front of the lane's path to
    // build the "~" form.
    ASSERT_TRUE(Text::startsWith(own.path, homeText));
    const std::string tilde = "~" + own.path.substr(homeText.size()) + "/";
    auto check = WM::checkMergeConflicts(repo.str(), tilde);
    ASSERT_TRUE(check) << check.error().description();
    EXPECT_FALSE(check->hasConflicts);
    // So is the lane named through a link: git lists it with links resolved.
    const fs::path link = home.path() / "lanes-link";
    fs::create_directory_symlink(fs::path(own.path).parent_path(), link);
    const std::string linked = (link / fs::path(own.path).filename()).string();
    // Comes after the "~" check because it merges and removes the lane, which leaves nothing for a
    // later check to find.
    auto merged = WM::mergeAndCleanup(repo.str(), linked, "", true);
    ASSERT_TRUE(merged) << merged.error().description();
    EXPECT_EQ(merged->mergedBranch, own.branch);
    EXPECT_FALSE(fs::exists(own.path));
    // And the main tree named through a link is still the main tree.
    fs::create_directory_symlink(repo.path(), home.path() / "repo-link");
    EXPECT_EQ(WM::mergeAndCleanup(repo.str(), (home.path() / "repo-link").string(), "", true).error().kind,
              Kind::cannotModifyMainWorktree);
}

} // namespace
} // namespace zerva
