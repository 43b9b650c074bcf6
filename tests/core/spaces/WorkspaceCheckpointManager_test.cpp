/*
 * Checks checkpoint creation, listing, pruning and restore against real Git repositories inside a
 * temporary home. The tests follow one path: build a work tree, call the manager, then look at
 * refs, commits and files with git itself, so that a wrong result cannot hide behind what the
 * manager reports. Checkpoints are refs under refs/zerva/checkpoints/, and their number shows
 * whether a call stored, pruned or refused something. Restore tests take a checkpoint first and
 * edit the tree afterwards, since the difference between the two states is what a restore has to
 * undo.
 */
#include "core/spaces/WorkspaceCheckpointManager.hpp"
#include "platform/Regex.hpp"
#include "platform/Text.hpp"
#include "support/GitRepo.hpp"
#include "support/RecordingLauncher.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace zerva {
namespace {

namespace WCM = WorkspaceCheckpointManager;
using testing::GitRepo;
using testing::TempHome;
using Kind = WorkspaceCheckpointError::Kind;
namespace fs = std::filesystem;

class CheckpointTest : public ::testing::Test {
protected:
    // Must stay declared before repo: members are initialised in declaration order, and repo is
    // built from home.path().
    TempHome home;
    GitRepo repo{home.path(), "proj"};
    void SetUp() override {
        repo.write("a.txt", "original\n");
        repo.write("sub/b.txt", "b\n");
        repo.write(".gitignore", "*.log\n");
        repo.commitAll("initial");
    }
    // Asks git directly instead of listCheckpoints, so it can check that function too. The output
    // ends in a newline, which leaves an empty last piece to drop; without checkpoints the result
    // is an empty vector.
    std::vector<std::string> refs() const {
        std::vector<std::string> out;
        for (auto& line :
             Text::split(repo.git({"for-each-ref", "--format=%(refname)", "refs/zerva/checkpoints/"}), '\n'))
            if (!line.empty()) out.push_back(line);
        return out;
    }
};

TEST_F(CheckpointTest, CreateStoresTheWholeTreeWithoutTouchingIndexOrHead) {
    repo.write("a.txt", "changed\n");
    repo.write("new.txt", "new\n");
    repo.write("debug.log", "ignored\n");
    // Only a.txt is staged and new.txt stays untracked, so the cached list reads "a.txt". A create
    // that staged files in the user's own index would add new.txt to that list.
    repo.git({"add", "a.txt"});
    const std::string indexBefore = repo.git({"diff", "--cached", "--name-only"});
    const std::string head = repo.head();

    // The path uses "~" and names a subfolder, yet files at the repository root are expected in
    // the snapshot. Outer blanks are trimmed and the inner line break becomes a space, so "
    // fix\nthe bug  " ends as "fix the bug".
    auto c = WCM::createCheckpoint("~/proj/sub", "  Claude  ", "  fix\nthe bug  ", false);
    ASSERT_TRUE(c) << c.error().description();
    EXPECT_TRUE(Regex::compile("^[0-9]{8}-[0-9]{6}-[0-9a-f]{6}$")->matches(c->id)) << c->id;
    EXPECT_TRUE(WCM::isValidCheckpointID(c->id));
    EXPECT_EQ(c->agentName, "Claude");
    EXPECT_EQ(c->label, "fix the bug");
    EXPECT_EQ(c->branch, "main");
    EXPECT_EQ(c->changedFileCount, 2); // a.txt and new.txt; the ignored debug.log does not count
    EXPECT_EQ(repo.head(), head);
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), indexBefore);
    EXPECT_EQ(refs(), std::vector<std::string>{"refs/zerva/checkpoints/" + c->id});
    // The checkpoint commit hangs off the current HEAD as its parent, while HEAD itself does not
    // move.
    EXPECT_EQ(Text::trim(repo.git({"rev-parse", c->commitHash + "^"})), head);
    EXPECT_EQ(repo.git({"show", c->commitHash + ":a.txt"}), "changed\n");
    EXPECT_EQ(repo.git({"show", c->commitHash + ":new.txt"}), "new\n");
    // "cat-file -e" exits with a failure when the object is absent, and that failure is the wanted
    // result here, hence run() and its status.
    EXPECT_FALSE(repo.run({"cat-file", "-e", c->commitHash + ":debug.log"}).succeeded());
    EXPECT_EQ(Text::trim(repo.git({"log", "-1", "--format=%an <%ae>|%cn", c->commitHash})),
              "Zerva Checkpoint <checkpoint@zerva.local>|Zerva Checkpoint");
    // The commit message is the metadata record, stored as JSON. The comparison covers the whole
    // object, so an added key fails here just as a missing one does.
    auto meta = loose::parse(Text::trim(repo.git({"log", "-1", "--format=%B", c->commitHash})));
    ASSERT_TRUE(meta);
    EXPECT_EQ(*meta, (Json{{"id", c->id},
                           {"agentName", "Claude"},
                           {"label", "fix the bug"},
                           {"branch", "main"},
                           {"changedFileCount", 2},
                           {"isPreRollback", false}}));

    Json dict = c->jsonDict();
    // Both time fields come from the same createdAt, one in whole seconds and one as ISO 8601
    // text.
    EXPECT_EQ(dict.at("created_at_unix"), Dates::unixWholeSeconds(c->createdAt));
    EXPECT_EQ(dict.at("created_at"), Dates::toIso8601(c->createdAt));
    EXPECT_EQ(dict.at("is_pre_rollback"), false);
    EXPECT_EQ(dict.at("commit_hash"), c->commitHash);
}

TEST_F(CheckpointTest, LabelIsCutTo120Characters) {
    auto c = WCM::createCheckpoint(repo.str(), "A", std::string(200, 'x'), false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->label, std::string(120, 'x'));
    // Reading the label back through the list shows that the cut was applied to the stored text
    // and not just to the returned value.
    EXPECT_EQ(WCM::listCheckpoints(repo.str(), 5).at(0).label, std::string(120, 'x'));
}

TEST(CheckpointPlainTest, RepositoryWithoutCommitsAndNoRepositoryAtAll) {
    TempHome home;
    GitRepo fresh(home.path(), "fresh");
    fresh.write("x.txt", "x\n");
    // HEAD points to a branch with no commit yet, so there is no parent to record and the branch
    // is reported as "HEAD". The shared fixture cannot be used because its SetUp commits.
    auto c = WCM::createCheckpoint(fresh.str(), "A", "first", false);
    ASSERT_TRUE(c) << c.error().description();
    EXPECT_EQ(c->branch, "HEAD");
    EXPECT_EQ(Text::trim(fresh.git({"log", "-1", "--format=%P", c->commitHash})), ""); // no parent

    testing::TempDir plain;
    auto none = WCM::createCheckpoint(plain.path().string(), "A", "x", false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().description(), "当前工作区不是 Git 仓库，无法创建或恢复无痕快照。");
    // Outside a repository, listing gives an empty result while create and restore give an error.
    // Restore reports the missing repository, not the unknown id.
    EXPECT_TRUE(WCM::listCheckpoints(plain.path().string(), 20).empty());
    EXPECT_EQ(WCM::restoreCheckpoint(plain.path().string(), "x").error().kind, Kind::notAGitRepository);
}

TEST_F(CheckpointTest, ListIsNewestFirstWithinItsLimitAndPrunesToTwentyFive) {
    std::vector<std::string> ids;
    // 26 creations are one more than the 25 that are kept, so the last one has to trigger pruning.
    for (int i = 0; i < 26; ++i) {
        auto c = WCM::createCheckpoint(repo.str(), "A", "n" + std::to_string(i), false);
        ASSERT_TRUE(c);
        ids.push_back(c->id);
    }
    // Many share a second: the random suffix still keeps every id apart.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 26u);
    EXPECT_EQ(refs().size(), 25u);
    auto all = WCM::listCheckpoints(repo.str(), 200);
    ASSERT_EQ(all.size(), 25u);
    // The limit is only an upper bound: 200 returns the 25 that exist, 3 returns three and 0
    // returns none.
    EXPECT_EQ(WCM::listCheckpoints(repo.str(), 3).size(), 3u);
    EXPECT_TRUE(WCM::listCheckpoints(repo.str(), 0).empty());
    // Same-second entries may come in any order, but the newest second is first.
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_GE(all[i - 1].createdAt, all[i].createdAt);
    // The labels n0 to n25 are all different, so 25 distinct labels among 25 entries prove that no
    // checkpoint is listed twice.
    std::set<std::string> listed;
    for (const auto& c : all)
        listed.insert(c.label);
    EXPECT_EQ(listed.size(), 25u);
}

TEST_F(CheckpointTest, SubjectThatIsNotOurMetadataListsAsAgent) {
    // Builds a commit with a plain text message and puts it under the checkpoint prefix, as a user
    // could do by hand.
    const std::string tree = Text::trim(repo.git({"rev-parse", "HEAD^{tree}"}));
    const std::string commit = Text::trim(repo.git({"commit-tree", tree, "-m", "hand made"}));
    repo.git({"update-ref", "refs/zerva/checkpoints/manual", commit});
    auto list = WCM::listCheckpoints(repo.str(), 20);
    ASSERT_EQ(list.size(), 1u);
    // The id is the last part of the ref name, so it needs no date form. With no metadata to read,
    // the subject serves as the label and the count falls back to 0.
    EXPECT_EQ(list[0].id, "manual");
    EXPECT_EQ(list[0].agentName, "Agent");
    EXPECT_EQ(list[0].label, "hand made");
    EXPECT_EQ(list[0].commitHash, commit);
    EXPECT_EQ(list[0].changedFileCount, 0);
}

TEST_F(CheckpointTest, RestoreRemovesAddedFilesRewritesChangedOnesAndTakesASafetyBackup) {
    auto c = WCM::createCheckpoint(repo.str(), "A", "before agent", false);
    ASSERT_TRUE(c);
    // One file for each outcome: new.txt has to go, a.txt has to be rewritten, and debug.log
    // matches .gitignore, so it is left alone.
    repo.write("new.txt", "added by agent\n");
    repo.write("a.txt", "agent edit\n");
    repo.write("debug.log", "ignored stays\n");

    // Blanks and a line break around the id are trimmed before the lookup.
    auto r = WCM::restoreCheckpoint(repo.str(), "  " + c->id + "\n");
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(r->restoredCheckpointID, c->id);
    EXPECT_EQ(r->removedFilesCount, 1);
    EXPECT_EQ(r->restoredFilesCount, 2);
    EXPECT_FALSE(repo.exists("new.txt"));
    EXPECT_EQ(repo.read("a.txt"), "original\n");
    EXPECT_EQ(repo.read("debug.log"), "ignored stays\n");
    ASSERT_TRUE(r->safetyBackupID);
    auto list = WCM::listCheckpoints(repo.str(), 20);
    // Found by id, not by position: the checkpoint and its backup can share a second, and then
    // their order in the list is not fixed.
    auto backup = std::find_if(list.begin(), list.end(), [&](auto& x) { return x.id == *r->safetyBackupID; });
    ASSERT_NE(backup, list.end());
    EXPECT_TRUE(backup->isPreRollback);
    EXPECT_EQ(backup->agentName, "时光倒流备份");
    EXPECT_EQ(backup->label, "恢复快照 " + c->id + " 前自动备份");
    // The backup holds the state from just before the restore, so the file that was removed can
    // still be recovered from it.
    EXPECT_EQ(repo.git({"show", backup->commitHash + ":new.txt"}), "added by agent\n");
    EXPECT_EQ(r->jsonDict(), (Json{{"ok", true},
                                   {"restored_checkpoint_id", c->id},
                                   {"restored_files_count", 2},
                                   {"removed_files_count", 1},
                                   {"safety_backup_id", *r->safetyBackupID}}));
    // Without a backup the key is left out altogether, not written as null.
    EXPECT_FALSE(
        (WorkspaceCheckpointRestoreResult{"x", std::nullopt, 1, 0}.jsonDict().contains("safety_backup_id")));
}

TEST_F(CheckpointTest, RefusedAndUnknownIdsTakeNoBackup) {
    auto c = WCM::createCheckpoint(repo.str(), "A", "x", false);
    ASSERT_TRUE(c);
    // Forms git would resolve to some other revision, or that climb out of the prefix.
    for (const std::string& id :
         std::vector<std::string>{"", "  ", "a/b", "..", c->id + "~1", c->id + "^{tree}", "-" + c->id, "x y",
                                  c->id + "@{0}", "HEAD:a.txt"}) {
        auto r = WCM::restoreCheckpoint(repo.str(), id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().kind, Kind::checkpointNotFound) << id;
        // The message repeats the id as it was passed in, untrimmed, so the id of two blanks shows
        // up as two blanks.
        EXPECT_EQ(r.error().description(), "未找到快照 " + id + "。");
    }
    // A well-formed id that matches no checkpoint must also be refused before a backup is taken.
    auto unknown = WCM::restoreCheckpoint(repo.str(), "20200101-000000-abcdef");
    EXPECT_EQ(unknown.error().description(), "未找到快照 20200101-000000-abcdef。");
    EXPECT_EQ(refs().size(), 1u); // no safety backup was taken for any of them
    // Validity concerns the form alone. Names such as "manual_1" pass, which lets refs made by
    // hand be restored.
    for (const std::string& good : std::vector<std::string>{"20200101-000000-abcdef", "manual_1", "A-b"})
        EXPECT_TRUE(WCM::isValidCheckpointID(good)) << good;
}

TEST_F(CheckpointTest, ARestoreThatCannotBackUpWhatItTouchesChangesNothing) {
    auto c = WCM::createCheckpoint(repo.str(), "A", "clean", false);
    ASSERT_TRUE(c);
    repo.write("a.txt", "edited\n");
    struct Case {
        std::string name;
        std::function<void()> make, undo;
        std::string named;
    };
    GitRepo nested{repo.path(), "nested"}; // empty: `git add -A` of the backup fails on it
    // The cases share one work tree and run in this order. The first needs no make because nested
    // already exists, and its undo clears the way so that the second fails for its own reason; the
    // third removes the vendor folder left by the second.
    const std::vector<Case> cases = {
        {"empty nested repository", [] {}, [&] { fs::remove_all(nested.path()); }, "nested"},
        {"nested repository with work",
         [&] {
             // Git records a nested repository that has commits as a bare commit pointer, so a
             // backup would not hold the content of wip.c.
             GitRepo lib{repo.path() / "vendor", "lib"};
             lib.write("wip.c", "w\n");
             lib.commitAll("lib");
         },
         [] {}, "vendor/lib"},
        {"folder where a file was",
         [&] {
             fs::remove_all(repo.path() / "vendor");
             fs::remove(repo.path() / "a.txt");
             // a.txt is now a folder, and writing the file back would mean removing that folder
             // with inner.txt inside.
             testing::writeText(repo.path() / "a.txt" / "inner.txt", "i\n");
         },
         [] {}, "a.txt"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        k.make();
        auto r = WCM::restoreCheckpoint(repo.str(), c->id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::restoreUnsafe);
        // The message has to name the path in the way, so that the user knows what to move.
        EXPECT_NE(r.error().description().find(k.named), std::string::npos) << r.error().description();
        EXPECT_EQ(refs().size(), 1u); // no backup stored, nothing pruned
        k.undo();
    }
    // The last case has no undo, so the folder must still be there after its refused restore.
    EXPECT_EQ(repo.read("a.txt/inner.txt"), "i\n");
}

TEST_F(CheckpointTest, RestoreOfTheOldestStillWorksAfterTheBackupPrunesIt) {
    std::string oldest;
    repo.write("a.txt", "oldest state\n");
    // Fills the store to its limit of 25. Only the first checkpoint records "oldest state"; the
    // safety backup is then the 26th and can push out the very one being restored, so the restore
    // must not depend on that ref still existing.
    for (int i = 0; i < 25; ++i) {
        auto c = WCM::createCheckpoint(repo.str(), "A", "n", false);
        ASSERT_TRUE(c);
        if (i == 0) oldest = c->id;
        if (i == 0) repo.write("a.txt", "later\n");
    }
    auto r = WCM::restoreCheckpoint(repo.str(), oldest);
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(repo.read("a.txt"), "oldest state\n");
    EXPECT_EQ(refs().size(), 25u);
}

TEST_F(CheckpointTest, RestoreNeverRemovesThroughALinkedFolderOrFollowsALink) {
    testing::TempDir outside;
    testing::writeText(outside.path() / "keep.txt", "outside\n");
    testing::writeText(outside.path() / "target.txt", "target\n");
    auto c = WCM::createCheckpoint(repo.str(), "A", "clean", false);
    ASSERT_TRUE(c);
    repo.write("made/keep.txt", "agent\n");
    std::filesystem::create_symlink(outside.path() / "target.txt", repo.path() / "link");

    // After the safety backup recorded made/keep.txt, "made" turns into a link to the outside folder just
    // before the backup is stored and the removal begins.
    auto launcher = std::make_shared<testing::RecordingLauncher>();
    launcher->setBeforeSpawn([&](const ProcessSpec& spec) {
        auto& a = spec.arguments;
        // Lets only the update-ref that stores a ref through to the swap; one with -d deletes a
        // ref, as pruning does.
        if (std::find(a.begin(), a.end(), "update-ref") == a.end() ||
            std::find(a.begin(), a.end(), "-d") != a.end())
            return;
        std::filesystem::remove_all(repo.path() / "made");
        std::filesystem::create_directory_symlink(outside.path(), repo.path() / "made");
    });
    // The runner carries the launcher, so the hook sees the git commands of this restore. The
    // checkpoint above was made without it.
    auto r = WCM::restoreCheckpoint(repo.str(), c->id, GitRunner(launcher, "/usr/bin/git"));
    ASSERT_TRUE(r) << r.error().description();
    // The outside file has the same name as the agent's made/keep.txt, so a removal that went
    // through the linked folder would delete it.
    EXPECT_EQ(testing::readText(outside.path() / "keep.txt"), "outside\n");
    EXPECT_EQ(testing::readText(outside.path() / "target.txt"), "target\n");
    EXPECT_FALSE(repo.exists("link")); // the link itself is gone, its target stays
    // Only the link counts as removed; made/keep.txt was no longer reachable through a real
    // folder.
    EXPECT_EQ(r->removedFilesCount, 1);
}

TEST_F(CheckpointTest, RestoreWritesATrackedFolderThatBecameALinkAsARealFolder) {
    testing::TempDir outside;
    auto c = WCM::createCheckpoint(repo.str(), "A", "clean", false);
    ASSERT_TRUE(c);
    std::filesystem::remove_all(repo.path() / "sub");
    // Writing sub/b.txt through this link would create b.txt in the outside folder, which is why
    // that folder must still be empty afterwards.
    std::filesystem::create_directory_symlink(outside.path(), repo.path() / "sub");
    auto r = WCM::restoreCheckpoint(repo.str(), c->id);
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    EXPECT_FALSE(std::filesystem::is_symlink(repo.path() / "sub"));
    EXPECT_EQ(repo.read("sub/b.txt"), "b\n");
}

} // namespace
} // namespace zerva
