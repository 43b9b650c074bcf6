#include "core/spaces/GitRunner.hpp"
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

} // namespace
} // namespace zerva
