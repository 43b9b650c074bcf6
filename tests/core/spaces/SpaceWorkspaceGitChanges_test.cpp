#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/spaces/SpaceWorkspaceGit.hpp"
#include "platform/Text.hpp"
#include "support/BuildPaths.hpp"
#include "support/GitRepo.hpp"
#include "support/RecordingLauncher.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

namespace SWG = SpaceWorkspaceGit;
using namespace std::chrono_literals;
using testing::GitRepo;
using testing::RecordingLauncher;
using testing::TempHome;

class GitChangesTest : public ::testing::Test {
protected:
    TempHome home;
    GitRepo repo{home.path(), "proj"};
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    GitRunner git{launcher, "/usr/bin/git"};
    void SetUp() override {
        repo.write("a.txt", "a\n");
        repo.commitAll("initial");
    }
    // The arguments after "-C <folder> -c core.fsmonitor=false" of every git run.
    std::vector<std::vector<std::string>> gitRuns() const {
        std::vector<std::vector<std::string>> runs;
        for (const auto& c : launcher->commands())
            if (c.size() >= 5 && c[0] == "/usr/bin/git" && c[1] == "-C" && c[3] == "-c" &&
                c[4] == "core.fsmonitor=false")
                runs.emplace_back(c.begin() + 5, c.end());
        return runs;
    }
};

TEST_F(GitChangesTest, CommitAllTrimsTheMessageKeepsInnerNewlinesAndReturnsTheShortHash) {
    auto blank = SWG::commitAll(repo.str(), " \n\t ", git);
    EXPECT_FALSE(blank.ok);
    EXPECT_EQ(blank.output, "请填写提交说明（Commit Message）");
    EXPECT_TRUE(launcher->commands().empty());

    repo.write("b.txt", "new\n");
    auto done = SWG::commitAll(repo.str(), "\n  feat: one\n\nbody line  \n", git);
    ASSERT_TRUE(done.ok) << done.output;
    EXPECT_EQ(done.commitHash, Text::trim(repo.git({"rev-parse", "--short", "HEAD"})));
    EXPECT_NE(done.output.find("feat: one"), std::string::npos);
    EXPECT_EQ(Text::trim(repo.git({"log", "-1", "--format=%B"})), "feat: one\n\nbody line");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    // The repository's top folder is looked up first, then `add -A`, then the commit.
    EXPECT_EQ(gitRuns()[2], (std::vector<std::string>{"commit", "-m", "feat: one\n\nbody line"}));
}

TEST_F(GitChangesTest, CommitOfACleanTreeFailsWithGitsOwnText) {
    auto r = SWG::commitAll(repo.str(), "nothing", git);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.commitHash, "");
    EXPECT_NE(r.output.find("nothing to commit"), std::string::npos) << r.output;
}

TEST_F(GitChangesTest, PushSetsUpstreamOnTheCurrentBranch) {
    GitRepo remote(home.path(), "remote.git", /*bare=*/true);
    repo.git({"remote", "add", "origin", remote.str()});
    repo.git({"checkout", "-q", "-b", "feature/x"});
    auto r = SWG::pushCurrentBranch(repo.str(), git);
    ASSERT_TRUE(r.ok) << r.output;
    EXPECT_EQ(gitRuns().back(), (std::vector<std::string>{"push", "-u", "--", "origin", "feature/x"}));
    EXPECT_EQ(Text::trim(repo.git({"rev-parse", "--abbrev-ref", "feature/x@{upstream}"})),
              "origin/feature/x");
    EXPECT_EQ(Text::trim(remote.git({"rev-parse", "feature/x"})), repo.head());
    EXPECT_NE(r.output.find("feature/x"), std::string::npos);
}

TEST_F(GitChangesTest, PushWithoutABranchRunsABarePushAndFails) {
    testing::TempDir plain;
    auto r = SWG::pushCurrentBranch(plain.path().string(), git);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(gitRuns().back(), (std::vector<std::string>{"push"}));
    EXPECT_NE(r.output.find("not a git repository"), std::string::npos) << r.output;
}

TEST_F(GitChangesTest, PushThatOverrunsItsLimitIsStopped) {
    GitRepo remote(home.path(), "remote.git", /*bare=*/true);
    repo.git({"remote", "add", "origin", remote.str()});
    // The remote side hangs; the push must end at its limit (cut to 1 s here), not with the remote.
    repo.git({"config", "remote.origin.receivepack", "sleep 60; git-receive-pack"});
    auto start = std::chrono::steady_clock::now();
    auto r = SWG::pushCurrentBranch(repo.str(), git.withTimeLimitCap(1s));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output, "git 命令执行超时");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

class DraftPRTest : public GitChangesTest {
protected:
    std::string log() const { return testing::readText(home.path() / "fake-gh.log"); }
    void installFakeGh(const std::string& mode) {
        auto bin = home.path() / ".local" / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(zerva::testing::fixturesDir() + "/fake-gh", bin / "gh",
                                   std::filesystem::copy_options::overwrite_existing);
        testing::writeText(home.path() / "fake-gh.mode", mode);
    }
};

TEST_F(DraftPRTest, WithoutTheCliNothingRunsEvenForAnEmptyTitle) {
    if (LocalAgentEnvironment::findExecutable("gh")) GTEST_SKIP() << "a real gh is installed here";
    auto r = SWG::createDraftPR(repo.str(), "", "", git);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output, "本机未检测到 GitHub CLI (`gh`)，请先安装并执行 `gh auth login`。");
    EXPECT_TRUE(launcher->commands().empty());
}

TEST_F(DraftPRTest, BlankTitleIsRefusedBeforeTheCliRuns) {
    installFakeGh("success");
    auto r = SWG::createDraftPR(repo.str(), "  \n", "b", git);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output, "请填写 Draft PR 标题");
    EXPECT_TRUE(launcher->commands().empty());
}

TEST_F(DraftPRTest, ArgumentsUrlAndOutputsPerMode) {
    struct Case {
        std::string mode, body;
        bool ok;
        std::string url, output, loggedBody;
    };
    const std::vector<Case> cases = {
        {"success", "", true, "https://example.invalid/acme/repo/pull/7",
         "Warning: 2 uncommitted changes\nhttps://example.invalid/acme/repo/pull/7",
         "Created from PYLON mobile review."},
        {"stdout-only", "   ", true, "https://example.invalid/acme/repo/pull/8",
         "https://example.invalid/acme/repo/pull/8", "   "},
        {"failure", "b", false, "", "no default remote", "b"},
        {"failure-stdout", "b", false, "", "could not create pull request", "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        installFakeGh(c.mode);
        std::filesystem::remove(home.path() / "fake-gh.log");
        auto r = SWG::createDraftPR(repo.str(), "  Add login  ", c.body, git);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.url, c.url);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(log(), "pr\ncreate\n--draft\n--title\nAdd login\n--body\n" + c.loggedBody + "\ncwd " +
                             repo.str() + "\n--end--\n");
    }
    // Started directly, in the workspace folder, from the enriched PATH.
    EXPECT_EQ(launcher->commands().back()[0], (home.path() / ".local/bin/gh").string());
}

TEST_F(DraftPRTest, SlowCliIsStoppedAtItsLimit) {
    installFakeGh("slow");
    auto r = SWG::createDraftPR(repo.str(), "t", "b", git.withTimeLimitCap(500ms));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.url, "");
    EXPECT_EQ(r.output, "创建 Draft PR 超时");
}

} // namespace
} // namespace zerva
