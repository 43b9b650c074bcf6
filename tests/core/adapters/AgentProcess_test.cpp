/*
 * Checks how agent child processes are launched, fed, interrupted and timed out, mostly by running
 * real /bin/sh scripts through streamProcess. runShell gathers the output lines and the final
 * outcome, and the tests compare both with what the script should have produced. The later tests
 * cover the helpers that build ssh arguments, choose a remote folder, find an executable and quote
 * for a shell. Some tests change the environment or home of the whole test process, so they can't
 * run side by side on threads.
 */
#include "core/adapters/AgentProcess.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"
#include "support/TempHome.hpp"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>

namespace zerva {
namespace {

namespace AP = AgentProcess;

// Counts a spawn and then passes it on to the real launcher, so a count of zero shows that no
// launch was even attempted.
class CountingLauncher : public ProcessLauncherWrapper {
public:
    CountingLauncher() : ProcessLauncherWrapper(makePosixProcessLauncher()) {}
    Result<std::shared_ptr<Process>> spawn(const ProcessSpec& spec) override {
        ++spawns;
        return ProcessLauncherWrapper::spawn(spec);
    }
    std::atomic<int> spawns{0};
};

ActiveRun makeRun() {
    return ActiveRun("s1", "agent", "Agent", AgentKind::claudeCode, "~", "hi");
}

struct Captured {
    AP::Outcome outcome;
    std::vector<std::string> lines;
};

// The line callback refers to the local result, so streamProcess must not call it after returning.
// Each line is stored before the extra callback sees it, so a line that triggers a cancel is still
// recorded. The timeout is in seconds.
Captured runShell(ActiveRun& run, const std::string& script, const std::string& cwd = "",
                  const std::map<std::string, std::string>& extraEnv = {}, int64_t timeout = 0,
                  std::shared_ptr<ProcessStdin> input = nullptr, std::string_view initial = {},
                  std::function<void(const std::string&)> also = {}) {
    Captured c;
    auto launcher = makePosixProcessLauncher();
    c.outcome = AP::streamProcess(*launcher, run, "/bin/sh", {"-c", script}, cwd, timeout, extraEnv, input,
                                  initial, [&](const std::string& line) {
                                      c.lines.push_back(line);
                                      if (also) also(line);
                                  });
    return c;
}

TEST(AgentProcessTest, EnvironmentDropsNestingMarkersAndTakesTrimmedExtras) {
    ::setenv("CLAUDECODE", "1", 1);
    ::setenv("CLAUDE_CODE_ENTRYPOINT", "cli", 1);
    ActiveRun run = makeRun();
    // The form ${NAME-unset} prints its fallback only for an undefined variable, so a marker that
    // was merely blanked would show as []. The key "  ZX \n" is trimmed to ZX while its value
    // keeps its spaces, and the blank key is dropped.
    Captured c =
        runShell(run, "echo \"[${CLAUDECODE-unset}][${CLAUDE_CODE_ENTRYPOINT-unset}][$ZX][$EMPTYKEY]\"", "",
                 {{"  ZX \n", "v a l"}, {"  ", "dropped"}});
    ::unsetenv("CLAUDECODE");
    ::unsetenv("CLAUDE_CODE_ENTRYPOINT");
    EXPECT_EQ(c.lines, std::vector<std::string>{"[unset][unset][v a l][]"});
    EXPECT_EQ(c.outcome.status, 0);
}

TEST(AgentProcessTest, WorkingFolderFallsBackToHome) {
    testing::TempHome home;
    testing::TempDir dir;
    struct Case {
        std::string cwd, expected;
    } cases[] = {
        {"~", home.path().string()},
        {"", home.path().string()},
        {"/nonexistent/zerva-folder", home.path().string()},
        {dir.path().string(), dir.path().string()},
    };
    for (const auto& c : cases) {
        ActiveRun run = makeRun();
        Captured got = runShell(run, "pwd", c.cwd);
        ASSERT_EQ(got.lines.size(), 1u) << c.cwd;
        // Both sides are made canonical because pwd may print a path with symlinks resolved, as
        // where the temporary folder sits behind one.
        EXPECT_EQ(std::filesystem::canonical(got.lines[0]), std::filesystem::canonical(c.expected)) << c.cwd;
    }
}

TEST(AgentProcessTest, TimeOutStopsAStubbornChildAndSaysSo) {
    ActiveRun run = makeRun();
    // The script ignores INT and TERM, so only a kill can end it before its 30 seconds are up;
    // hence status 9, the number of SIGKILL.
    Captured c = runShell(run, "trap '' INT TERM; echo started; echo oops >&2; sleep 30", "", {}, 1);
    EXPECT_EQ(c.lines, std::vector<std::string>{"started"});
    EXPECT_EQ(c.outcome.status, 9);
    // The time-out notice comes first, then what the child wrote to stderr, which never appears
    // among the lines.
    EXPECT_EQ(c.outcome.text, "执行超时（超过 1 秒），已安全终止子进程以防卡死锁冲突\noops\n");
}

TEST(AgentProcessTest, AnInterruptedRunStartsNothing) {
    ActiveRun run = makeRun();
    // Cancelling before the launch must give status -1 and a text, without any spawn.
    run.cancel();
    CountingLauncher launcher;
    AP::Outcome o = AP::streamProcess(launcher, run, "/bin/sh", {"-c", "echo hi"}, "", 0, {}, nullptr, {},
                                      [](const std::string&) { ADD_FAILURE() << "no output expected"; });
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.text, "已中断");
    EXPECT_EQ(launcher.spawns, 0);
    EXPECT_TRUE(run.stopToken().stop_requested());
}

TEST(AgentProcessTest, ALaunchFailureComesBackAsText) {
    ActiveRun run = makeRun();
    auto launcher = makePosixProcessLauncher();
    // A failed launch is an ordinary outcome with status -1, and its text names the path.
    AP::Outcome o = AP::streamProcess(*launcher, run, "/nonexistent/agent", {}, "", 0, {}, nullptr, {},
                                      [](const std::string&) {});
    EXPECT_EQ(o.status, -1);
    EXPECT_NE(o.text.find("/nonexistent/agent"), std::string::npos) << o.text;
}

TEST(AgentProcessTest, InitialInputAndCancelReachTheChild) {
    ActiveRun run = makeRun();
    auto input = std::make_shared<ProcessStdin>();
    // The child waits in read until the initial input arrives. A shell runs its trap only once the
    // current foreground command ends, so the short sleeps let it answer the interrupt quickly.
    // Status 2 comes from the trap, which shows that the child was allowed to finish by itself and
    // that its last line was still delivered.
    Captured c = runShell(
        run,
        "trap 'echo interrupted; exit 2' INT; read line; echo \"got $line\"; while :; do sleep 0.05; done",
        "", {}, 0, input, "first line\n", [&](const std::string& line) {
            // The cancel comes from inside the line callback, so streamProcess must allow that
            // without deadlock.
            if (line == "got first line") run.cancel();
        });
    EXPECT_EQ(c.lines, (std::vector<std::string>{"got first line", "interrupted"}));
    EXPECT_EQ(c.outcome.status, 2);
    EXPECT_TRUE(input->closed());
    EXPECT_FALSE(input->write("late\n").ok());
}

TEST(AgentProcessTest, ALongFirstInputDoesNotBlockAChildThatPrintsFirst) {
    ActiveRun run = makeRun();
    auto input = std::make_shared<ProcessStdin>();
    std::string prompt(300000, 'p');
    // The child prints 200000 bytes before it reads any input, and both amounts exceed a usual
    // pipe buffer of 64 KiB. Writing the whole prompt before reading output would leave each side
    // waiting for the other.
    Captured c = runShell(run, "head -c 200000 /dev/zero | tr '\\0' x; echo; head -c 300000 | wc -c", "", {},
                          0, input, prompt);
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[0].size(), 200000u);
    // Some versions of wc pad the number with spaces.
    EXPECT_EQ(Text::trim(c.lines[1]), "300000");
}

TEST(AgentProcessTest, SshArguments) {
    RemoteTargetProfile target;
    target.transport = RemoteTargetProfile::TransportKind::ssh;
    target.sshHost = "build.example";
    target.sshUser = "dev";
    // Options must precede the destination, since ssh takes what follows it as the remote command.
    // The command stays one argument, and -p appears only once a port is set.
    std::vector<std::string> base = {
        "-o", "BatchMode=yes",          "-o", "ConnectTimeout=10",
        "-o", "ServerAliveInterval=15", "-o", "StrictHostKeyChecking=accept-new"};
    auto plain = base;
    plain.insert(plain.end(), {"dev@build.example", "echo hi"});
    EXPECT_EQ(AP::buildSSHArguments(target, "echo hi"), plain);
    target.sshPort = 2222;
    auto withPort = base;
    withPort.insert(withPort.end(), {"-p", "2222", "dev@build.example", "echo hi"});
    EXPECT_EQ(AP::buildSSHArguments(target, "echo hi"), withPort);
}

// A blank folder, "~" or a path under /Users, /home or the local home gives way to the trimmed
// default, or to nullopt if that is blank or unset. Other paths win over the default: " /opt/code
// " gives /opt/code, and "~/work" is kept for the remote side.
TEST(AgentProcessTest, RemoteFolderSkipsThisMachinesUserFolders) {
    testing::TempHome home;
    RemoteTargetProfile withDefault;
    withDefault.defaultCwd = "  /srv/app  ";
    RemoteTargetProfile blankDefault;
    blankDefault.defaultCwd = "   ";
    struct Case {
        std::string sessionCwd;
        // The temporary profile in one case lives as long as the array only because Case is an
        // aggregate initialised with braces; a constructor taking the reference would leave it
        // dangling.
        const RemoteTargetProfile& target;
        std::optional<std::string> expected;
    } cases[] = {
        {"/Users/me/project", withDefault, "/srv/app"},
        {"/home/me/project", withDefault, "/srv/app"},
        {home.path().string() + "/project", withDefault, "/srv/app"},
        {"~", withDefault, "/srv/app"},
        {"  ", withDefault, "/srv/app"},
        {"/Users/me/project", blankDefault, std::nullopt},
        {"/Users/me/project", RemoteTargetProfile{}, std::nullopt},
        {"~/work", withDefault, "~/work"},
        {" /opt/code ", withDefault, "/opt/code"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AP::resolveRemoteCwd(c.sessionCwd, c.target), c.expected) << c.sessionCwd;
}

TEST(AgentProcessTest, ResolveExecutableAndShellQuote) {
    testing::TempHome home;
    EXPECT_EQ(AP::resolveExecutable(" ~/bin/agent ", {}), home.path().string() + "/bin/agent");
    // An absolute path is returned without checking that it exists.
    EXPECT_EQ(AP::resolveExecutable("/not/checked", {}), "/not/checked");
    // A configured name that can't be found comes back unchanged, whereas a failed search through
    // the candidates alone gives an empty string.
    EXPECT_EQ(AP::resolveExecutable("zerva-no-such-program", {}), "zerva-no-such-program");
    // Blank and unknown candidates are passed over until one is found, and the result is its full
    // path.
    EXPECT_EQ(AP::resolveExecutable("", {"", "zerva-no-such-program", "sh"}).substr(0, 1), "/");
    EXPECT_TRUE(Text::endsWith(AP::resolveExecutable("", {"", "sh"}), "/sh"));
    EXPECT_EQ(AP::resolveExecutable("", {"zerva-no-such-program"}), "");

    // A single quote can't be escaped inside single quotes, so the text closes them, adds \' and
    // reopens them.
    EXPECT_EQ(AP::shellQuote("it's"), "'it'\\''s'");
    // Without the pair of quotes an empty argument would vanish from the command line.
    EXPECT_EQ(AP::shellQuote(""), "''");
}

TEST(AgentProcessTest, QuotedArgumentsSurviveAShell) {
    ActiveRun run = makeRun();
    // Unquoted, the shell would expand $HOME, run x and strip the quotes; all of it must come back
    // literally.
    std::string tricky = "a 'quoted' $HOME `x` \"y\"";
    Captured c = runShell(run, "printf '%s\\n' " + AP::shellQuote(tricky));
    EXPECT_EQ(c.lines, std::vector<std::string>{tricky});
}

} // namespace
} // namespace zerva
