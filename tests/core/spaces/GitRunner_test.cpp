#include "core/spaces/GitRunner.hpp"
#include "core/spaces/SpaceWorkspaceGit.hpp"
#include "core/spaces/WorkspaceCheckpointManager.hpp"
#include "core/spaces/WorktreeManager.hpp"
#include "platform/Text.hpp"
#include "support/GitRepo.hpp"
#include "support/TempHome.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace zerva {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

bool processAlive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

TEST(GitRunnerTest, DrainsBothPipesPastThePipeBufferWhileTheChildRuns) {
    // 1 MiB on each stream: a runner that read only after exit would stall the child until its limit.
    GitRun r = GitRunner().program(
        "/bin/sh", {"-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"}, "/", 20s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out.size(), 1048576u);
    EXPECT_EQ(r.err.size(), 1048576u);
}

TEST(GitRunnerTest, GitGetsMinusCAndAnArgumentListNeverAShellString) {
    TempDir dir;
    const std::string odd = (dir.path() / "a b; touch pwned").string();
    std::filesystem::create_directories(odd);
    GitRun r = GitRunner().git(odd, {"init", "-q", "$(touch pwned2)"}, 20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The odd argument is a folder name to git, made inside the odd folder; no shell ever ran it.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(odd) / "$(touch pwned2)" / ".git"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned2"));
}

TEST(GitRunnerTest, TimeLimitSendsSigtermThenSigkillTwoSecondsLaterToTheWholeGroupAndReaps) {
    TempDir dir;
    const auto pidFile = dir.path() / "helper.pid";
    // The shell ignores SIGTERM, so only the SIGKILL 2 s later ends it; its helper must die with it.
    const std::string script =
        "trap '' TERM; sleep 60 & echo $! > '" + pidFile.string() + "'; while :; do :; done";
    auto start = Clock::now();
    GitRun r = GitRunner().program("/bin/sh", {"-c", script}, "/", 300ms);
    auto took = Clock::now() - start;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_GE(took, 2200ms);
    EXPECT_LT(took, 10s);
    pid_t helper = std::stoi(testing::readText(pidFile));
    // The helper was a child of the shell, now reaped by init; wait for it to vanish.
    for (auto deadline = Clock::now() + 5s; processAlive(helper) && Clock::now() < deadline;)
        std::this_thread::yield();
    EXPECT_FALSE(processAlive(helper));
}

TEST(GitRunnerTest, ChildThatLeavesOnSigtermEndsAtItsLimit) {
    auto start = Clock::now();
    GitRun r = GitRunner().program("/bin/sleep", {"30"}, "/", 200ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(Clock::now() - start, 1900ms); // SIGTERM sufficed; no wait for the SIGKILL
}

TEST(GitRunnerTest, CapShortensEveryLimitAndLaunchFailureIsReported) {
    GitRun capped = GitRunner().withTimeLimitCap(100ms).program("/bin/sleep", {"30"}, "/", 60s);
    EXPECT_TRUE(capped.timedOut);
    GitRun missing = GitRunner().program("/nonexistent/gh", {}, "/", 5s);
    EXPECT_TRUE(missing.launchFailed);
    EXPECT_EQ(missing.exitCode, -1);
    EXPECT_NE(missing.err.find("/nonexistent/gh"), std::string::npos);
    EXPECT_FALSE(missing.stdoutText());
}

TEST(GitRunnerTest, AnArgumentWithANulByteIsNeverPassedOnCut) {
    testing::TempDir dir;
    const std::string marker = (dir.path() / "made").string();
    GitRun r = GitRunner().program("/usr/bin/touch", {marker + std::string("\0-tail", 6)}, "/", 5s);
    EXPECT_TRUE(r.launchFailed);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(GitRunnerTest, BranchNamesAreJudgedAsGitsOwnCheckJudgesThem) {
    const char* names[] = {"main", "feature/x", "zerva/lane-ab12c", "文件/分支", "v1.2", "a-b_c+d",
                           "--exec=scripts/x.sh", "-oops", "a..b", "a.lock", "a/b.lock/c", "a/.b", ".a", "a/",
                           "/a", "a//b", "a b", "a~1", "a^", "a:b", "a?", "a*", "a[x", "a\\b", "a@{b",
                           "a.", "a\x7f", "a\tb"};
    for (const char* name : names) {
        GitRun check = GitRunner().program("/usr/bin/git", {"check-ref-format", "--branch", name}, "/", 10s);
        ASSERT_FALSE(check.launchFailed) << check.err;
        EXPECT_EQ(isValidBranchName(name), check.exitCode == 0) << name << ": " << check.err;
    }
    // "@" alone is refused as a ref; check-ref-format --branch reads it as the current branch instead.
    EXPECT_FALSE(isValidBranchName("@"));
    EXPECT_FALSE(isValidBranchName(""));
}

TEST(GitRunnerTest, InvalidUtf8OutputIsNoText) {
    GitRun r = GitRunner().program("/usr/bin/printf", {"\\377abc"}, "/", 5s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.stdoutText());
}

TEST(GitRunnerTest, StopRequestEndsTheRun) {
    std::stop_source stop;
    stop.request_stop();
    auto start = Clock::now();
    GitRun r = GitRunner().program("/bin/sleep", {"30"}, "/", 60s, stop.get_token());
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_FALSE(r.succeeded());
    EXPECT_LT(Clock::now() - start, 5s);
}

// A repository whose configuration names a probe for every program git can be told to run while reading:
// each probe appends its name to one marker file (and passes its input through, as a filter would).
class ConfiguredProgramsTest : public ::testing::Test {
protected:
    testing::TempHome home;
    std::filesystem::path marker = home.path() / "ran log";
    testing::GitRepo repo{home.path(), "hostile repo"};

    std::string probe(const std::string& name) const {
        const auto script = home.path() / ("probe-" + name);
        if (!std::filesystem::exists(script)) {
            testing::writeText(script, "#!/bin/sh\necho " + name + " >> '" + marker.string() + "'\ncat\n");
            std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        }
        return "'" + script.string() + "'";
    }
    std::string ran() const { return std::filesystem::exists(marker) ? testing::readText(marker) : ""; }

    void SetUp() override {
        repo.write(".gitattributes", "*.txt filter=probe diff=probe merge=probe\n*.dat filter=proc\n");
        repo.write("a.txt", "one\n");
        repo.write("b.dat", "bin\n");
        repo.commitAll("initial");
        const auto hooks = home.path() / "hooks";
        std::filesystem::create_directories(hooks);
        for (const char* hook : {"post-index-change", "reference-transaction", "pre-commit", "post-checkout"}) {
            testing::writeText(hooks / hook, "#!/bin/sh\n" + probe(std::string("hook-") + hook) + " </dev/null\n");
            std::filesystem::permissions(hooks / hook, std::filesystem::perms::owner_all);
        }
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"filter.probe.clean", probe("clean")},
                 {"filter.probe.smudge", probe("smudge")},
                 {"filter.probe.required", "true"},
                 {"filter.proc.process", probe("process")},
                 {"diff.probe.textconv", probe("textconv")},
                 {"diff.probe.command", probe("diff-command")},
                 {"diff.external", probe("external-diff")},
                 {"merge.probe.driver", probe("merge-driver")},
                 {"core.fsmonitor", probe("fsmonitor")},
                 {"core.hooksPath", hooks.string()},
                 {"core.pager", probe("pager")},
                 {"commit.gpgSign", "true"},
                 {"gpg.program", home.path().string() + "/probe-gpg"},
                 {"log.showSignature", "true"}})
            repo.git({"config", key, value});
        probe("gpg");
    }
};

TEST_F(ConfiguredProgramsTest, ReadsAndCheckpointsRunNoneOfTheRepositorysPrograms) {
    namespace WCM = WorkspaceCheckpointManager;
    auto lane = WorktreeManager::createWorktree(repo.str(), "lane", std::nullopt);
    ASSERT_TRUE(lane) << lane.error().description();
    testing::writeText(std::filesystem::path(lane->path) / "a.txt", "lane\n");
    std::filesystem::remove(marker); // the setup's commit and the lane's checkout ran some, as git would
    // Fresh times on both files: git must look at their contents again, which is when filters would run.
    repo.write("a.txt", "two\n");
    repo.write("b.dat", "bin2\n");
    const GitRunner git;
    ASSERT_TRUE(SpaceWorkspaceGit::snapshot(repo.str(), git));
    EXPECT_TRUE(SpaceWorkspaceGit::diffPatch(repo.str(), 400, git));
    EXPECT_GT(SpaceWorkspaceGit::detailedReview(repo.str(), 20, 200, git).totalFiles, 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"log", "-p", "-1"},
                                                 {"show", "HEAD"}, {"diff", "HEAD", "--stat"}, {"status"}})
        EXPECT_TRUE(git.git(repo.str(), args, 20s).succeeded()) << args[0];
    auto check = WorktreeManager::checkMergeConflicts(repo.str(), lane->path, git);
    ASSERT_TRUE(check) << check.error().description();
    auto checkpoint = WCM::createCheckpoint(repo.str(), "A", "before", false, git);
    ASSERT_TRUE(checkpoint) << checkpoint.error().description();
    EXPECT_FALSE(WCM::listCheckpoints(repo.str(), 5, git).empty());
    repo.write("a.txt", "three\n");
    auto restored = WCM::restoreCheckpoint(repo.str(), checkpoint->id, git);
    ASSERT_TRUE(restored) << restored.error().description();
    EXPECT_EQ(repo.read("a.txt"), "two\n");
    EXPECT_EQ(ran(), "");

    // The same repository, with git run as the user would run it, does run them: the probes are real. A
    // file whose time changed but not its bytes makes the first control's refresh write the index (and run
    // the index-change hook) whatever the clock did to the others.
    repo.write("c.txt", "same\n");
    ASSERT_TRUE(git.program(git.gitPath(), {"-C", repo.str(), "add", "c.txt"}, "/", 20s).succeeded());
    std::filesystem::last_write_time(std::filesystem::path(repo.str()) / "c.txt",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    const std::pair<std::vector<std::string>, std::vector<const char*>> controls[] = {
        {{"diff"}, {"clean", "process", "diff-command", "fsmonitor", "hook-post-index-change"}},
        {{"diff", "--no-ext-diff"}, {"textconv"}},
        {{"update-ref", "refs/probe", "HEAD"}, {"hook-reference-transaction"}},
        {{"checkout-index", "-f", "--", "a.txt"}, {"smudge"}},
    };
    for (const auto& [args, names] : controls) {
        std::filesystem::remove(marker);
        std::vector<std::string> direct{"-C", repo.str()};
        direct.insert(direct.end(), args.begin(), args.end());
        (void)git.program(git.gitPath(), direct, "/", 20s);
        const std::string control = ran();
        for (const char* name : names) EXPECT_NE(control.find(name), std::string::npos) << name << " in " << control;
    }
}

TEST_F(ConfiguredProgramsTest, ALazyFetchOfAPartialCloneReachesNoTransportNorItsSshCommand) {
    // A clone without blobs fetches each missing one from its promisor remote when a diff needs it.
    repo.write("a.txt", "two\n");
    repo.git({"-c", "core.hooksPath=/dev/null", "-c", "commit.gpgSign=false", "commit", "-qam", "second"});
    repo.git({"config", "uploadpack.allowFilter", "true"});
    const std::string clone = (home.path() / "partial").string();
    testing::runGitOk(home.path().string(),
                      {"clone", "-q", "--no-checkout", "--filter=blob:none", "file://" + repo.str(), clone});
    testing::runGitOk(clone, {"config", "remote.origin.url", "ssh://git.example.invalid/x"});
    testing::runGitOk(clone, {"config", "protocol.ssh.allow", "always"});
    testing::runGitOk(clone, {"config", "core.sshCommand", probe("ssh") + " </dev/null; false"});
    testing::runGitOk(clone, {"config", "credential.helper", "!" + probe("credential") + " </dev/null"});
    std::filesystem::remove(marker);

    GitRun read = GitRunner().git(clone, {"diff", "HEAD~1", "HEAD"}, 20s);
    EXPECT_FALSE(read.succeeded()); // the blobs are out of reach
    EXPECT_EQ(ran(), "");
    GitRun asUser = GitRunner().userCommand(clone, {"diff", "HEAD~1", "HEAD"}, 20s);
    EXPECT_NE(ran().find("ssh"), std::string::npos) << asUser.err;
}

} // namespace
} // namespace zerva
