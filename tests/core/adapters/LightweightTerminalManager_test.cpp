/*
 * Runs real shell commands through runShellCommand and checks the result it returns: captured
 * bytes, exit code, duration, time-out flag and the JSON form. The fixture's temporary home lets
 * the tests use "~" paths and place tools without touching the user's files. Time-outs and stop
 * requests are judged by elapsed time against sleeps that would run much longer, so the limits and
 * the sleep lengths have to be changed together.
 */
#include "core/adapters/LightweightTerminalManager.hpp"
#include "platform/Text.hpp"
#include "support/TempHome.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <signal.h>
#include <thread>

namespace zerva {
namespace {

namespace LTM = LightweightTerminalManager;
namespace fs = std::filesystem;

// Every run gets an empty home, so that no login profile of the machine slows or changes the shell.
class LightweightTerminalManagerTest : public ::testing::Test {
protected:
    testing::TempHome home;
};

// A command of white space alone is refused with exit code 2 and a duration of 0, and the reported
// command is the trimmed, empty text.
TEST_F(LightweightTerminalManagerTest, BlankCommandStartsNothing) {
    auto result = LTM::runShellCommand(" \n\t ", "~", 10, 100);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_EQ(result.stderrText, "命令不能为空");
    EXPECT_EQ(result.durationMs, 0);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.command, "");
    EXPECT_EQ(result.jsonDict()["ok"], false);
}

TEST_F(LightweightTerminalManagerTest, KeepsExactBytesUpToTheCapOfEachStream) {
    const std::string note = "\n... (输出已截断至 48000 字节)";
    const std::string errNote = "\n... (错误输出已截断)";
    struct Case {
        std::string command;
        std::string stdoutText, stderrText;
    };
    // The cap counts bytes per stream: 48000 bytes pass without a note, while 48001 lose the last
    // byte and gain the note. Trailing newlines are kept, and the byte 0xFF, which is not valid
    // UTF-8, comes back as the three-byte replacement character.
    const std::vector<Case> cases = {
        {"printf abc", "abc", ""},
        {"printf 'a\\nb\\n\\n'", "a\nb\n\n", ""},
        {"head -c 100000 /dev/zero | tr '\\0' x", std::string(48000, 'x') + note, ""},
        {"head -c 48000 /dev/zero | tr '\\0' y", std::string(48000, 'y'), ""},
        {"head -c 48001 /dev/zero | tr '\\0' z >&2; echo out", "out\n", std::string(48000, 'z') + errNote},
        {"printf '\\377ok'", "\xEF\xBF\xBDok", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto result = LTM::runShellCommand(c.command, "/", 30, 48000);
        EXPECT_EQ(result.exitCode, 0) << result.stderrText;
        EXPECT_EQ(result.stdoutText, c.stdoutText);
        EXPECT_EQ(result.stderrText, c.stderrText);
    }
}

TEST_F(LightweightTerminalManagerTest, ExitStatusAndTrimmedCommandAreReported) {
    auto result = LTM::runShellCommand("  echo fail >&2; exit 7\n", "/", 30, 1000);
    EXPECT_EQ(result.command, "echo fail >&2; exit 7");
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_EQ(result.stderrText, "fail\n");
    Json dict = result.jsonDict();
    EXPECT_EQ(dict["ok"], false);
    EXPECT_EQ(dict["exit_code"], 7);
    EXPECT_EQ(dict["stderr"], "fail\n");
    EXPECT_EQ(dict["cwd"], "/");
    EXPECT_EQ(dict["timed_out"], false);
    EXPECT_TRUE(dict["duration_ms"].is_number_integer());
    // Pins the number of keys, so that adding or dropping one in the JSON form has to be a
    // deliberate change here too.
    EXPECT_EQ(dict.size(), 8u);
}

bool processGone(pid_t pid) {
    // Gone, or a zombie waiting for a reaper that is not ours.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The state letter follows the process name, which stands in parentheses and may itself
    // contain ")". Searching from the end finds the real closing one, and the letter sits two
    // places further on.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(LightweightTerminalManagerTest, TimeOutUsesTheOneSecondFloorAndStopsTheWholeGroup) {
    // The background sleep runs in its own subshell, so only a signal to the group reaches it.
    auto result = LTM::runShellCommand("(sleep 30) & echo $!; sleep 5", "/", 0.2, 1000);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitCode, 124);
    EXPECT_EQ(result.jsonDict()["ok"], false);
    EXPECT_GE(result.durationMs, 1000);
    // Has to stay below the 5 s of the foreground sleep, otherwise a command that simply ran to
    // its end would pass as stopped.
    EXPECT_LT(result.durationMs, 4500);
    // Output written before the time-out is still returned; here it is the process id of the
    // background subshell, printed by "echo $!".
    pid_t helper = static_cast<pid_t>(std::stol(Text::trim(result.stdoutText)));
    // A signalled process does not vanish at once, so its end is polled for up to 5 s instead of
    // being checked a single time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!processGone(helper) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(processGone(helper));
}

// The stop is requested before the call, so this covers a token that is already set when the
// command starts. Such an end is not reported as a time-out.
TEST_F(LightweightTerminalManagerTest, StopRequestEndsTheCommand) {
    std::stop_source stop;
    stop.request_stop();
    auto start = std::chrono::steady_clock::now();
    auto result = LTM::runShellCommand("sleep 30", "/", 60, 1000, stop.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(result.timedOut);
    EXPECT_NE(result.exitCode, 0);
}

TEST_F(LightweightTerminalManagerTest, WorkingFolderEnvironmentAndHomeTools) {
    fs::create_directories(home.path() / "code");
    fs::create_directories(home.path() / ".local" / "bin");
    fs::path tool = home.path() / ".local" / "bin" / "zerva-probe-tool";
    testing::writeText(tool, "#!/bin/sh\necho probe-ok\n");
    fs::permissions(tool, fs::perms::owner_all);

    // The tool is called by its bare name, which works only if the shell's PATH includes the
    // home's .local/bin. "pwd -P" prints the path with symbolic links resolved, hence the
    // canonical path in the comparison below.
    auto inCode = LTM::runShellCommand("pwd -P; echo \"$TERM\"; zerva-probe-tool", "~/code", 30, 4000);
    EXPECT_EQ(inCode.cwd, (home.path() / "code").string());
    EXPECT_EQ(inCode.stdoutText,
              fs::canonical(home.path() / "code").string() + "\ndumb\nprobe-ok\n")
        << inCode.stderrText;

    // With a missing folder the command still runs, in the test's own current folder, yet cwd
    // reports the folder that was asked for.
    auto missing = LTM::runShellCommand("pwd -P", "~/nowhere", 30, 4000);
    EXPECT_EQ(missing.cwd, (home.path() / "nowhere").string());
    EXPECT_EQ(missing.stdoutText, fs::canonical(fs::current_path()).string() + "\n");

    // Something exists there but is no folder: the shell cannot start in it.
    testing::writeText(home.path() / "file.txt", "x");
    auto notFolder = LTM::runShellCommand("echo never", "~/file.txt", 30, 4000);
    // A shell that could not start gives -1, apart from the 2 of a blank command and the 124 of a
    // time-out.
    EXPECT_EQ(notFolder.exitCode, -1);
    EXPECT_EQ(notFolder.stdoutText, "");
    EXPECT_FALSE(notFolder.stderrText.empty());
    EXPECT_FALSE(notFolder.timedOut);
}

} // namespace
} // namespace zerva
