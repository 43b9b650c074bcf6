/*
 * Checks how programs are found on this machine and how their version output is read. Most tests
 * build a temporary home with small scripts in it and set PATH for their own scope, so lookups see
 * known folders ahead of the machine's own. The last two run real child processes and check the
 * limits on output size and running time, the final one by counting through /proc what is left of
 * the child's process group.
 */
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "platform/Text.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace zerva {
namespace {

namespace Env = LocalAgentEnvironment;

using testing::ScopedEnv;

// Processes of process group `group` that are not zombies, from /proc.
int liveGroupMembers(pid_t group) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        // A process may end between the listing and this read, and some entries of /proc are no
        // processes at all; both are passed over.
        if (!stat || !std::getline(stat, text)) continue;
        auto close = text.rfind(')'); // the command name may hold blanks and parentheses
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        // After the name come state, parent and group: "7 (a) b) S 1 50" gives S, 1 and 50.
        // Zombies are left out because they are already dead and only wait to be reaped.
        if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z') ++count;
    }
    return count;
}

// The mode is set by chmod after writing, so the umask cannot change it. The body is a bare
// shebang line, enough for lookups that never run the file.
void makeProgram(const std::filesystem::path& path, mode_t mode = 0755) {
    std::filesystem::create_directories(path.parent_path());
    testing::writeText(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
}

TEST(LocalAgentEnvironmentTest, PathPutsTheInstallFoldersFirstWithoutRepeats) {
    // Must come before the folder list is asked for, as its first entry lies under the home
    // folder.
    testing::TempHome home;
    std::vector<std::string> fixed = Env::wellKnownProgramFolders();
    ASSERT_EQ(fixed.size(), 7u);
    EXPECT_EQ(fixed[0], home.path().string() + "/.local/bin");
    EXPECT_EQ(fixed[5], "/home/linuxbrew/.linuxbrew/bin");
    EXPECT_EQ(fixed[6], "/usr/local/bin");
    {
        // Without PATH the four system folders are appended, so programs there can still be found.
        ScopedEnv path("PATH", std::nullopt);
        auto expected = fixed;
        expected.insert(expected.end(), {"/usr/bin", "/bin", "/usr/sbin", "/sbin"});
        EXPECT_EQ(Env::enrichedEnvironment().at("PATH"), Text::join(expected, ":"));
    }
    {
        // Only /usr/bin is new here: /usr/local/bin is already the seventh fixed folder, and the
        // empty entry is dropped.
        ScopedEnv path("PATH", "/usr/local/bin::/usr/bin:/usr/local/bin");
        auto expected = fixed;
        expected.push_back("/usr/bin");
        EXPECT_EQ(Env::enrichedEnvironment().at("PATH"), Text::join(expected, ":"));
    }
}

TEST(LocalAgentEnvironmentTest, ExtraEntriesWinAndNothingIsRemoved) {
    ScopedEnv keep("ZERVA_TEST_KEEP", "inherited");
    ScopedEnv over("ZERVA_TEST_OVER", "inherited");
    // A PATH given as an extra replaces the built one entirely; the install folders are not put in
    // front of it.
    auto env = Env::enrichedEnvironment({{"ZERVA_TEST_OVER", "extra"}, {"PATH", "/only/this"}});
    EXPECT_EQ(env.at("ZERVA_TEST_KEEP"), "inherited");
    EXPECT_EQ(env.at("ZERVA_TEST_OVER"), "extra");
    EXPECT_EQ(env.at("PATH"), "/only/this");
}

TEST(LocalAgentEnvironmentTest, FindExecutableTakesTheEarliestExecutableCopy) {
    testing::TempHome home;
    testing::TempDir dir;
    makeProgram(dir.path() / "a" / "zerva-tool", 0644); // not executable: skipped
    makeProgram(dir.path() / "b" / "zerva-tool");
    makeProgram(dir.path() / "c" / "zerva-tool");
    makeProgram(home.path() / ".local" / "bin" / "zerva-home-tool");
    ScopedEnv path("PATH", (dir.path() / "a").string() + ":" + (dir.path() / "b").string() + ":" +
                               (dir.path() / "c").string());
    EXPECT_EQ(Env::findExecutable("zerva-tool"), (dir.path() / "b" / "zerva-tool").string());
    // PATH does not name this folder; the tool is found through the fixed install folders.
    EXPECT_EQ(Env::findExecutable("zerva-home-tool"), (home.path() / ".local/bin/zerva-home-tool").string());
    EXPECT_EQ(Env::findExecutable("zerva-missing-tool"), std::nullopt);
    std::filesystem::create_directories(dir.path() / "b" / "zerva-dir");
    EXPECT_EQ(Env::findExecutable("zerva-dir"), std::nullopt) << "a folder is no program";
}

TEST(LocalAgentEnvironmentTest, ClaudeOnThePathWinsOverTheNewestInstalledVersion) {
    testing::TempHome home;
    ScopedEnv path("PATH", "/usr/bin:/bin");
    const auto versions = home.path() / ".local/share/claude/versions";
    // Versions must be compared number by number: as plain text "2.9.1" would sort after "2.10.0"
    // and win.
    for (const char* v : {"2.9.1", "2.10.0", "2.1.0"})
        makeProgram(versions / v);
    makeProgram(versions / "3.0.0", 0644); // not runnable: passed over
    EXPECT_EQ(Env::findClaudeBinary(), (versions / "2.10.0").string());
    makeProgram(home.path() / ".local/bin/claude");
    EXPECT_EQ(Env::findClaudeBinary(), (home.path() / ".local/bin/claude").string());
}

TEST(LocalAgentEnvironmentTest, ResolvesTypedProgramPaths) {
    testing::TempHome home;
    ScopedEnv path("PATH", "/usr/bin:/bin");
    makeProgram(home.path() / "tools/run-me");
    makeProgram(home.path() / "tools/plain", 0644);
    makeProgram(home.path() / ".local/bin/zerva-named");
    const std::string h = home.path().string();
    // Typed text is trimmed, "~/" is expanded and a bare name is looked up like any program.
    // Whatever cannot be run, a folder included, gives an empty string and not the typed text.
    struct Case {
        std::string typed, expected;
    } cases[] = {
        {"  ~/tools/run-me\n", h + "/tools/run-me"},
        {"~/tools/plain", ""},
        {h + "/tools/run-me", h + "/tools/run-me"},
        {h + "/tools", ""},
        {"zerva-named", h + "/.local/bin/zerva-named"},
        {"zerva-not-installed", ""},
        {" \t\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Env::resolveExplicitBinary(c.typed), c.expected) << c.typed;
}

TEST(LocalAgentEnvironmentTest, AppsCountByTheirLinuxDesktopEntries) {
    testing::TempHome home;
    const auto apps = home.path() / ".local/share/applications";
    testing::writeText(apps / "cursor.desktop", "[Desktop Entry]\n");
    testing::writeText(apps / "dev.zed.Zed.desktop", "[Desktop Entry]\n");
    // This entry exists on purpose: the false result for Claude below then cannot come from a
    // missing file.
    testing::writeText(apps / "claude.desktop", "[Desktop Entry]\n");
    EXPECT_TRUE(Env::isAppInstalled("/Applications/Cursor.app"));
    EXPECT_TRUE(Env::isAppInstalled("/Applications/Zed.app"));
    EXPECT_FALSE(Env::isAppInstalled("/Applications/Kiro.app"));
    EXPECT_FALSE(Env::isAppInstalled("/Applications/Claude.app")) << "no Linux app: never installed";
    EXPECT_FALSE(Env::isAppInstalled("/Applications/Unknown.app"));
    EXPECT_EQ(Env::desktopEntryFile("/Applications/Zed.app"), apps / "dev.zed.Zed.desktop");
    EXPECT_EQ(Env::desktopEntryFile("/Applications/Kiro.app"), std::nullopt);
}

TEST(LocalAgentEnvironmentTest, QuickVersionCapturesTrimmedOutput) {
    testing::TempDir dir;
    auto script = [&](const std::string& name, const std::string& body) {
        auto path = dir.path() / name;
        testing::writeText(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path.string();
    };
    // Longer than the 65536 bytes that are kept, so the second case shows the output being cut
    // rather than refused.
    const std::string big(100000, 'x');
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {script("version", "echo \"  $1 1.2.3\"; echo noise >&2"), {"v"}, "v 1.2.3"},
        {script("big", "head -c 100000 /dev/zero | tr '\\0' x"), {}, big.substr(0, 65536)},
        // 65535 ASCII bytes and a two-byte character: the cut splits it, so nothing is usable.
        {script("split", "head -c 65535 /dev/zero | tr '\\0' x; printf '\\303\\251'"), {}, ""},
        {(dir.path() / "missing").string(), {}, ""},
    };
    // In the first case the argument "v" arrives as $1, the outer blanks are trimmed and the line
    // on stderr is left out.
    for (const auto& c : cases)
        EXPECT_EQ(Env::runQuickVersion(c.program, c.args, std::chrono::seconds(5)), c.expected) << c.program;
}

// Children that outlive the limit or leave helpers holding the pipes: the runner keeps its bound, returns
// what was printed, and nothing of the child's process group survives.
TEST(LocalAgentEnvironmentTest, QuickVersionEndsTheWholeGroupWithinItsBound) {
    testing::TempDir dir;
    const auto pidFile = dir.path() / "pid";
    // An ignored TERM is inherited by sleep, so the last two cases need a stronger signal. In the
    // third the shell exits at once while its helper keeps the pipe open, so waiting for end of
    // file would take the full 30 seconds.
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"sleeps", "echo 2.0.1; sleep 30"},
        {"traps-term", "trap '' TERM; echo 2.0.1; sleep 30"},
        {"helper-holds-pipe", "echo 2.0.1; (trap '' TERM; sleep 30) & exit 0"},
    };
    const auto limit = std::chrono::milliseconds(300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto program = dir.path() / c.name;
        // The script records its pid before anything else, so the file is filled even when the run
        // is cut short. That pid serves below as the group id, which relies on the child leading
        // its own process group.
        testing::writeText(program, "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\n" + c.body + "\n");
        ::chmod(program.c_str(), 0755);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(Env::runQuickVersion(program.string(), {}, limit), "2.0.1");
        auto took = std::chrono::steady_clock::now() - started;
        // 300 ms limit, 1500 ms for ending the group and one second of slack make 2.8 seconds, far
        // below the 30 second sleep.
        EXPECT_LT(took, limit + std::chrono::milliseconds(1500) + std::chrono::seconds(1));
        pid_t group = std::stoi(testing::readText(pidFile));
        // A signalled process needs a moment to die, and init reaps orphans in its own time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (liveGroupMembers(group) > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(liveGroupMembers(group), 0) << "a process of the group survived";
    }
}

} // namespace
} // namespace zerva
