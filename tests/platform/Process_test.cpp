/*
 * Starts real child processes, mostly /bin/sh scripts, and checks what the parent gets back:
 * output lines, the kept part of standard error, exit status or signal, and time-outs. The helpers
 * build on each other: one makes a spec, one spawns it through the launcher, and runShell() also
 * waits and gathers lines and exit together. Tests that write to standard input, pass a stop token
 * or run another program spawn and wait by themselves. Where a script sets a trap and the test
 * then signals it from the line callback, it prints "ready" after the trap, so the signal cannot
 * come too early.
 */
#include "platform/Process.hpp"
#include "support/TempHome.hpp"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace zerva {
namespace {

using std::chrono::milliseconds;

// Keeps its defaults when the child could not be started, so a test then sees no lines.
struct ShellRun {
    std::vector<std::string> lines;
    ProcessExit exit;
};

// Names PATH as the only variable, so a script does not depend on the settings of whoever runs the
// tests.
ProcessSpec shell(const std::string& script) {
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", script};
    spec.environment = {{"PATH", "/usr/bin:/bin"}};
    return spec;
}

// A failed spawn is recorded with EXPECT, which does not leave the calling test, and comes back as
// null. Callers have to check the pointer before they use it.
std::shared_ptr<Process> start(const ProcessSpec& spec) {
    auto child = makePosixProcessLauncher()->spawn(spec);
    EXPECT_TRUE(child.ok()) << child.status().message();
    return child.ok() ? child.value() : nullptr;
}

ShellRun runShell(const std::string& script, ProcessWaitOptions options = {},
                  std::function<void(Process&, const std::string&)> onLine = {}) {
    ShellRun run;
    auto child = start(shell(script));
    if (!child) return run;
    run.exit = child->wait(
        [&](const std::string& line) {
            run.lines.push_back(line);
            // The callback gets the child itself so that it can signal it while wait() is still
            // running.
            if (onLine) onLine(*child, line);
        },
        options);
    return run;
}

// Dead means gone or a zombie that only waits for its new parent to reap it.
bool waitUntilDead(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        // No stat line to read means that the process has left the process table.
        if (!std::getline(stat, text)) return true;
        // The command name stands in parentheses and may hold blanks or a ')' of its own, so the
        // search goes from the end: in "42 (a) b) Z 1" the state letter is two places after the
        // last ')'.
        auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
        std::this_thread::yield();
    }
    return false;
}

// A line feed ends a line rather than parting two: a lone one gives one empty line, no output
// gives no line, and a last line without one still counts. A carriage return stays in its line.
TEST(ProcessTest, SplitsStandardOutputIntoLinesExactly) {
    struct Case {
        const char* script;
        std::vector<std::string> lines;
    } cases[] = {
        {"printf 'one\\ntwo'", {"one", "two"}},
        {"printf 'one\\n\\ntwo\\n'", {"one", "", "two"}},
        {"printf 'crlf\\r\\nnext\\n'", {"crlf\r", "next"}},
        {"printf ''", {}},
        {"printf '\\n'", {""}},
    };
    for (const auto& c : cases) {
        ShellRun run = runShell(c.script);
        EXPECT_EQ(run.lines, c.lines) << c.script;
        EXPECT_EQ(run.exit.status, 0);
    }
}

TEST(ProcessTest, DeliversALongLineWhole) {
    for (const char* end : {"; printf '\\n'", ""}) {
        ShellRun run =
            runShell(std::string("head -c 100000 /dev/zero | tr '\\0' x") + end + "; printf 'tail\\n'");
        // With the empty ending, end[0] is the terminating zero and "tail" runs on from the x's:
        // one line of 100004 bytes. Otherwise it is a second line.
        ASSERT_EQ(run.lines.size(), end[0] ? 2u : 1u) << end;
        EXPECT_EQ(run.lines[0].substr(0, 100000), std::string(100000, 'x'));
        EXPECT_EQ(run.lines.back().substr(run.lines.back().size() - 4), "tail");
    }
}

// Long lines that end what was read are handed over whole: each one exact, the next lines after them, a
// long line with a broken byte still mended.
TEST(ProcessTest, DeliversLongLinesInARowExactly) {
    ShellRun run = runShell("for c in a b c; do head -c 70000 /dev/zero | tr '\\0' $c; printf '\\n'; done; "
                            "head -c 40000 /dev/zero | tr '\\0' d; printf '\\377'; "
                            "head -c 40000 /dev/zero | tr '\\0' e; printf '\\nend\\n'");
    ASSERT_EQ(run.lines.size(), 5u);
    EXPECT_EQ(run.lines[0], std::string(70000, 'a'));
    EXPECT_EQ(run.lines[1], std::string(70000, 'b'));
    EXPECT_EQ(run.lines[2], std::string(70000, 'c'));
    // The byte 0xFF becomes U+FFFD, which takes three bytes in UTF-8, so a line written as 80001
    // bytes arrives as 80003.
    EXPECT_EQ(run.lines[3], std::string(40000, 'd') + "\xEF\xBF\xBD" + std::string(40000, 'e'));
    EXPECT_EQ(run.lines[4], "end");
}

TEST(ProcessTest, ReplacesInvalidUtf8InLines) {
    ShellRun run = runShell("printf 'a\\377b\\n'");
    ASSERT_EQ(run.lines.size(), 1u);
    // The literal is in two parts because a hex escape swallows all hex digits after it, and 'b'
    // is one.
    EXPECT_EQ(run.lines[0], "a\xEF\xBF\xBD"
                            "b");
}

// For a parser that checks UTF-8 as it reads, lines come as read: the last one too, and a long one.
TEST(ProcessTest, HandsLinesOverAsReadWhenAsked) {
    ProcessWaitOptions options;
    options.rawLines = true;
    ShellRun run = runShell(
        "printf 'a\\377b\\n'; head -c 70000 /dev/zero | tr '\\0' x; printf '\\377\\nc\\300'", options);
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0], "a\xFF"
                            "b");
    EXPECT_EQ(run.lines[1], std::string(70000, 'x') + "\xFF");
    EXPECT_EQ(run.lines[2], "c\xC0");
}

TEST(ProcessTest, KeepsOnlyTheBeginningOfStandardError) {
    // The status 3 shows that the script ran to its end. If the parent stopped reading at its
    // limit and left the pipe open, tr would block on a full pipe and never finish.
    ShellRun run = runShell("printf 'BEGIN' >&2; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 3");
    EXPECT_EQ(run.exit.status, 3);
    EXPECT_FALSE(run.exit.signaled);
    // The script writes 200005 bytes. The bounds allow 64 KiB and up to 8191 bytes more, so the
    // cut need not fall on an exact byte.
    EXPECT_GE(run.exit.stderrText.size(), 65536u);
    EXPECT_LE(run.exit.stderrText.size(), 73727u);
    EXPECT_EQ(run.exit.stderrText.substr(0, 6), "BEGINe");
}

TEST(ProcessTest, ReportsTheSignalNumberOfAKilledChild) {
    ShellRun run = runShell("kill -TERM $$; sleep 5");
    EXPECT_TRUE(run.exit.signaled);
    // For a signaled child, status holds the signal number and not an exit code.
    EXPECT_EQ(run.exit.status, SIGTERM);
}

TEST(ProcessTest, ChildStartsCleanInItsOwnGroup) {
    // Whatever the daemon blocks, ignores or leaves open must not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY); // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // A blocked signal and an ignored one both pass through fork and exec, so the child would have
    // them too unless the launcher resets them.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore {
    }, oldInt{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt);

    // grep reads its own status: a shell would show the mask it sets around its own forks.
    ProcessSpec grep;
    grep.executable = "/bin/grep";
    grep.arguments = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    std::vector<std::string> status;
    if (auto child = start(grep)) child->wait([&](const std::string& l) { status.push_back(l); }, {});
    // Field 5 of the stat line is the process group. It equals the shell's own pid, printed just
    // before, only if the shell leads its group.
    ShellRun run = runShell("[ -e /proc/$$/fd/" + std::to_string(leaked) +
                            " ] && echo leaked || echo closed; "
                            "echo $$; cut -d' ' -f5 /proc/$$/stat");

    // Put back before the first ASSERT on the results: a failing ASSERT leaves the test at once,
    // and later tests would run with SIGINT ignored and SIGTERM blocked.
    sigaction(SIGINT, &oldInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(leaked);

    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0], "SigBlk:\t0000000000000000");
    // glibc's posix_spawn leaves its two internal real-time signals (32, 33) ignored; the classic ones
    // (SIGINT, SIGPIPE, SIGTERM among them) must all be at their defaults.
    ASSERT_EQ(status[1].substr(0, 8), "SigIgn:\t");
    // Signal n is bit n - 1 of the mask, so 0x7fffffff keeps signals 1 to 31 and drops 32 and 33.
    EXPECT_EQ(std::stoull(status[1].substr(8), nullptr, 16) & 0x7fffffffULL, 0u) << status[1];
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0], "closed");
    EXPECT_EQ(run.lines[1], run.lines[2]) << "the child leads a process group of its own";
}

TEST(ProcessTest, RunsInTheGivenFolderWithTheGivenEnvironment) {
    testing::TempDir dir;
    ProcessSpec spec = shell("pwd; echo \"$ZERVA_X\"");
    spec.workingDirectory = dir.path().string();
    spec.environment["ZERVA_X"] = "value with blanks";
    auto child = start(spec);
    ASSERT_TRUE(child);
    std::vector<std::string> lines;
    child->wait([&](const std::string& l) { lines.push_back(l); }, {});
    ASSERT_EQ(lines.size(), 2u);
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link, and pwd may print either form.
    EXPECT_EQ(std::filesystem::canonical(lines[0]), std::filesystem::canonical(dir.path()));
    EXPECT_EQ(lines[1], "value with blanks");
}

TEST(ProcessTest, TheChildsPWDNamesItsOwnFolderAndNoColourIsAskedFor) {
    // Inherited values that name another folder and a colour terminal.
    testing::TempDir dir;
    ProcessSpec spec;
    spec.executable = "/usr/bin/env";
    spec.environment = {{"PWD", "/elsewhere"}, {"TERM", "xterm-256color"}, {"FORCE_COLOR", "3"}};
    // A trailing "/./" must not show in PWD, and an empty folder stands for the parent's current
    // one.
    struct Case {
        std::string folder, pwd;
    } cases[] = {{dir.path().string(), dir.path().string()},
                 {dir.path().string() + "/./", dir.path().string()},
                 {"", std::filesystem::current_path().string()}};
    for (const Case& c : cases) {
        spec.workingDirectory = c.folder;
        auto child = start(spec);
        ASSERT_TRUE(child);
        std::vector<std::string> lines;
        child->wait([&](const std::string& l) { lines.push_back(l); }, {});
        std::sort(lines.begin(), lines.end());
        // env prints its whole environment, so comparing the full list also proves that
        // FORCE_COLOR is gone and nothing else was added. The list is sorted because the order of
        // the variables does not matter.
        EXPECT_EQ(lines, (std::vector<std::string>{"NO_COLOR=1", "PWD=" + c.pwd, "TERM=dumb"})) << c.folder;
    }
}

TEST(ProcessTest, TimeOutEscalatesToKillTheWholeGroup) {
    // Both the child and its helper ignore SIGINT and SIGTERM; only SIGKILL to the group ends them.
    ProcessWaitOptions options;
    options.timeout = milliseconds(300);
    // Ignored signals stay ignored across exec, so the sleep inherits the trap. A shell running a
    // script has no job control, which keeps the helper in the shell's group, where the final
    // SIGKILL finds it.
    ShellRun run = runShell("trap '' INT TERM; sleep 60 & echo $!; wait; wait; echo survived", options);
    EXPECT_TRUE(run.exit.timedOut);
    EXPECT_TRUE(run.exit.signaled);
    EXPECT_EQ(run.exit.status, SIGKILL);
    ASSERT_EQ(run.lines.size(), 1u);
    // The helper is a grandchild, so this process cannot wait for it and has to watch /proc
    // instead.
    EXPECT_TRUE(waitUntilDead(std::stoi(run.lines[0]))) << "the helper outlived the time-out";
}

TEST(ProcessTest, TimeOutClosesStandardInputFirst) {
    // Nobody writes to the pipe, so cat blocks until the time-out acts. The trap turns the
    // interrupt into status 5, which shows that no harder signal was needed.
    ProcessSpec spec = shell("trap 'echo int; exit 5' INT; cat; echo eof; sleep 60");
    spec.pipeStdin = true;
    auto child = start(spec);
    ASSERT_TRUE(child);
    std::vector<std::string> lines;
    ProcessWaitOptions options;
    options.timeout = milliseconds(200);
    ProcessExit exit = child->wait([&](const std::string& l) { lines.push_back(l); }, options);
    EXPECT_TRUE(exit.timedOut);
    EXPECT_EQ(exit.status, 5);
    ASSERT_FALSE(lines.empty());
    // Only the last line is fixed: whether "eof" stands before it depends on cat seeing the end of
    // its input before the interrupt comes.
    EXPECT_EQ(lines.back(), "int");
}

// Zero means no limit, not a time-out that is due at once.
TEST(ProcessTest, NoTimeOutWhenZero) {
    ProcessWaitOptions options;
    options.timeout = milliseconds(0);
    ShellRun run = runShell("sleep 0.2; echo done", options);
    EXPECT_FALSE(run.exit.timedOut);
    EXPECT_EQ(run.lines, std::vector<std::string>{"done"});
}

TEST(ProcessTest, InterruptReachesTheChildAndEscalates) {
    // A shell runs a trap only when its foreground command has ended, so the loop uses short
    // sleeps.
    ShellRun polite = runShell("trap 'echo got-int; exit 7' INT; echo ready; while :; do sleep 0.05; done",
                               {}, [](Process& p, const std::string& line) {
                                   if (line == "ready") p.interrupt();
                               });
    EXPECT_EQ(polite.lines, (std::vector<std::string>{"ready", "got-int"}));
    EXPECT_EQ(polite.exit.status, 7);

    // A single interrupt() has to go on to SIGKILL by itself when the softer signals are ignored.
    // No time limit was set, so timedOut stays false.
    ShellRun stubborn = runShell("trap '' INT TERM; echo ready; sleep 60 & wait; wait", {},
                                 [](Process& p, const std::string& line) {
                                     if (line == "ready") p.interrupt();
                                 });
    EXPECT_TRUE(stubborn.exit.signaled);
    EXPECT_EQ(stubborn.exit.status, SIGKILL);
    EXPECT_FALSE(stubborn.exit.timedOut);
}

TEST(ProcessTest, StopRequestActsAsInterrupt) {
    std::stop_source stop;
    auto child = start(shell("trap 'exit 9' INT; echo ready; while :; do sleep 0.05; done"));
    ASSERT_TRUE(child);
    // A stop request does not cut wait() short: it still returns the status that the child's own
    // trap chose.
    ProcessExit exit = child->wait(
        [&](const std::string& line) {
            if (line == "ready") stop.request_stop();
        },
        {}, stop.get_token());
    EXPECT_EQ(exit.status, 9);
    EXPECT_FALSE(child->running());
    child->interrupt(); // after the child was reaped: nothing to signal, must not touch a recycled pid
}

TEST(ProcessTest, TerminateGracefullySendsSigtermAfterTheDelay) {
    // Only SIGTERM is trapped. A SIGINT would end the script without "term" and without status 4,
    // so this path must not begin with an interrupt.
    auto child = start(shell("trap 'echo term; exit 4' TERM; echo ready; while :; do sleep 0.05; done"));
    ASSERT_TRUE(child);
    std::vector<std::string> lines;
    ProcessExit exit = child->wait(
        [&](const std::string& line) {
            lines.push_back(line);
            if (line == "ready") child->terminateGracefully(milliseconds(100));
        },
        {});
    EXPECT_EQ(lines, (std::vector<std::string>{"ready", "term"}));
    EXPECT_EQ(exit.status, 4);
}

TEST(ProcessTest, StandardInputRoundTrip) {
    ProcessSpec spec = shell("while read -r line; do echo \"got $line\"; done; echo eof");
    spec.pipeStdin = true;
    auto child = start(spec);
    ASSERT_TRUE(child);
    // The first line goes into the pipe before wait() runs, the second from within the callback.
    // Closing the pipe then ends the read loop, which lets the script print "eof" and exit.
    ASSERT_TRUE(child->writeStdin("first\n").ok());
    std::vector<std::string> lines;
    ProcessExit exit = child->wait(
        [&](const std::string& line) {
            lines.push_back(line);
            if (line == "got first") {
                EXPECT_TRUE(child->writeStdin("second\n").ok());
            }
            if (line == "got second") child->closeStdin();
        },
        {});
    EXPECT_EQ(lines, (std::vector<std::string>{"got first", "got second", "eof"}));
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(child->writeStdin("late\n").ok());
}

TEST(ProcessTest, WritingToAChildThatStoppedReadingFailsWithoutSigpipe) {
    // The shell closes its end before it prints "closed", so by then the pipe has no reader. A
    // plain write would raise SIGPIPE, whose default action ends the whole test program.
    ProcessSpec spec = shell("exec 0<&-; echo closed; sleep 60");
    spec.pipeStdin = true;
    auto child = start(spec);
    ASSERT_TRUE(child);
    Status write;
    child->wait(
        [&](const std::string& line) {
            if (line != "closed") return;
            write = child->writeStdin("x\n");
            // Ends the sleep, which would otherwise hold wait() for a minute.
            child->interrupt();
        },
        {});
    EXPECT_FALSE(write.ok());
    EXPECT_NE(write.message().find("/bin/sh"), std::string::npos) << write.message();
}

TEST(ProcessTest, StandardInputIsTheNullDeviceWithoutAPipe) {
    // cat meets the end of input at once. With an inherited terminal it would wait for typing.
    ShellRun run = runShell("cat; echo eof");
    EXPECT_EQ(run.lines, std::vector<std::string>{"eof"});
}

TEST(ProcessTest, AGrandchildHoldingThePipesDoesNotHoldTheWait) {
    // The background sleep inherits the output pipes and keeps them open for a minute, so wait()
    // must go by the child's exit and not by the end of the pipes. The test kills the sleep itself
    // once it has its pid.
    ShellRun run = runShell("sleep 60 & echo $!; echo done");
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[1], "done");
    EXPECT_EQ(run.exit.status, 0);
    ::kill(std::stoi(run.lines[0]), SIGKILL);
}

TEST(ProcessTest, SpawnFailureNamesTheProgram) {
    ProcessSpec spec;
    spec.executable = "/nonexistent/zerva-agent";
    // Spawns directly because start() would record the expected failure as an error of the test.
    auto child = makePosixProcessLauncher()->spawn(spec);
    ASSERT_FALSE(child.ok());
    EXPECT_NE(child.status().message().find("/nonexistent/zerva-agent"), std::string::npos);
    EXPECT_EQ(child.status().code(), Status::Code::notFound);
}

TEST(ProcessTest, DroppingAnUnwaitedChildKillsAndReapsIt) {
    auto child = start(shell("sleep 60"));
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    EXPECT_TRUE(child->running());
    child.reset();
    // Signal 0 only asks whether the pid exists. It would still succeed for a zombie, so the
    // failure proves that the child was reaped and not just killed.
    EXPECT_NE(::kill(pid, 0), 0);
}

// A line too long to keep is read and dropped, and told with its length where it was, at the end too.
TEST(ProcessTest, ALineTooLongToKeepIsToldWithItsLengthWhereItCame) {
    const size_t longer = Process::kMaxLineBytes + 100;
    std::vector<std::string> events;
    ProcessWaitOptions options;
    // Both callbacks append to one list, so the test also checks the order between kept and
    // dropped lines.
    options.onDroppedLine = [&](size_t bytes) { events.push_back("dropped " + std::to_string(bytes)); };
    const std::string line = "head -c " + std::to_string(longer) + " /dev/zero | tr '\\0' x; ";
    auto child = start(shell("echo before; " + line + "printf '\\nafter\\n'; " + line));
    ASSERT_TRUE(child);
    child->wait([&](const std::string& text) { events.push_back(text); }, options);
    const std::string dropped = "dropped " + std::to_string(longer);
    EXPECT_EQ(events, (std::vector<std::string>{"before", dropped, "after", dropped}));
}

// The parent-death signal belongs to the thread that started a child: one started on behalf of a thread
// that ends at once must run on, and still die with the process (its signal is SIGKILL).
TEST(ProcessTest, AChildAskedForByAThreadThatEndsRunsOnAndCarriesItsParentDeathSignal) {
    auto launcher = makePosixProcessLauncher();
    ProcessSpec spec;
    spec.executable = "/usr/bin/python3";
    // The sleep gives the starting thread time to end before the child reads its signal. A signal
    // tied to that thread would kill the child here, before it prints.
    spec.arguments = {"-c", "import ctypes, time\n"
                            "time.sleep(0.3)\n"
                            "v = ctypes.c_int()\n"
                            "ctypes.CDLL(None).prctl(2, ctypes.byref(v))\n" // PR_GET_PDEATHSIG
                            "print(v.value)"};
    std::shared_ptr<Process> child;
    std::thread([&] {
        auto started = launcher->spawn(spec);
        ASSERT_TRUE(started.ok()) << started.status().message();
        child = *started;
    }).join();
    // The ASSERT inside the thread leaves only the lambda, so the pointer is checked again here.
    // After join() it can be read without a lock.
    ASSERT_TRUE(child);
    std::vector<std::string> lines;
    ProcessExit exit = child->wait([&](const std::string& line) { lines.push_back(line); }, {});
    EXPECT_FALSE(exit.signaled) << exit.status;
    EXPECT_EQ(exit.status, 0) << exit.stderrText;
    EXPECT_EQ(lines, (std::vector<std::string>{std::to_string(SIGKILL)}));
}

} // namespace
} // namespace zerva
