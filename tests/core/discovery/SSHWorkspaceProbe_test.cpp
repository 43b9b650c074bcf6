/*
 * Tests how workspace folders on an SSH host are listed: the fixed remote command, the parsing of
 * its output, and the probe that runs ssh and caches the result. The probe tests need no network,
 * because they pass it the path of a shell script that logs its arguments and prints a prepared
 * answer. They set that answer, call the probe with a chosen time, and read the log to see whether
 * and how ssh was started. In the caching test the calls share one cache and build on each other,
 * so their order matters.
 */
#include "core/discovery/SSHWorkspaceProbe.hpp"
#include "support/TempHome.hpp"

#include <filesystem>
#include <gtest/gtest.h>

using namespace zerva;
using zerva::testing::readText;
using zerva::testing::TempDir;
using zerva::testing::writeText;

namespace {

// User and port stay unset; a test that needs them sets them afterwards.
RemoteTargetProfile sshTarget(const std::string& id, const std::string& host,
                              std::optional<std::string> defaultCwd = std::nullopt) {
    RemoteTargetProfile t;
    t.id = id;
    t.transport = RemoteTargetProfile::TransportKind::ssh;
    t.endpoint = host;
    t.sshHost = host;
    t.defaultCwd = std::move(defaultCwd);
    return t;
}

// A stand-in ssh: logs each argument on its own line (runs separated by "--END--"), then prints
// $dir/answer and exits with the code in $dir/status.
class FakeSSH {
public:
    // The script finds its own folder through $0, so log, answer and status lie beside it. Quoting
    // "$a" and printing it with '%s\n' keeps an argument with spaces or % signs intact. Without a
    // status file it exits with 0.
    FakeSSH() {
        program_ = (dir_.path() / "ssh").string();
        writeText(program_, "#!/bin/sh\nd=$(dirname \"$0\")\nfor a; do printf '%s\\n' \"$a\" >> \"$d/log\"; "
                            "done\necho --END-- >> \"$d/log\"\ncat \"$d/answer\" 2>/dev/null\nexit "
                            "$(cat \"$d/status\" 2>/dev/null || echo 0)\n");
        // The script cannot be started as a program without the execute bit.
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }
    // Both files are read on each run, so a test can change the answer between probes. The log is
    // not cleared and covers the whole life of the object.
    void answer(const std::string& output, int status = 0) {
        writeText(dir_.path() / "answer", output);
        writeText(dir_.path() / "status", std::to_string(status));
    }
    // The script creates the log on its first run, so a missing log means zero runs. Counting goes
    // by the end marker, so an argument containing "--END--" would be counted too.
    size_t runs() const {
        if (!std::filesystem::exists(dir_.path() / "log")) return 0;
        std::string log = readText(dir_.path() / "log");
        size_t n = 0;
        for (size_t at = log.find("--END--"); at != std::string::npos; at = log.find("--END--", at + 1))
            ++n;
        return n;
    }
    std::string log() const { return readText(dir_.path() / "log"); }
    const std::string& program() const { return program_; }

private:
    TempDir dir_;
    std::string program_;
};

} // namespace

TEST(SSHWorkspaceProbe, RemoteCommandIsTheFixedListing) {
    // Together with the two text checks this pins the command: any edit that changes its length
    // must update the number here.
    EXPECT_EQ(SSHWorkspaceProbe::kRemoteListingCommand.size(), 237u);
    EXPECT_TRUE(SSHWorkspaceProbe::kRemoteListingCommand.starts_with(
        R"({ ls -d "$HOME"/code/*/ "$HOME"/projects/*/ )"));
    // The sed step strips the table header around a path, so [projects."/srv/app"] becomes
    // /srv/app. The closing brace before head makes the limit of 40 lines apply to the grouped
    // output as a whole.
    EXPECT_NE(
        SSHWorkspaceProbe::kRemoteListingCommand.find(R"(sed 's/^\[projects\."//;s/"\]$//'; } | head -n 40)"),
        std::string::npos);
}

TEST(SSHWorkspaceProbe, ReadsListingLines) {
    struct Case {
        std::string output;
        std::optional<std::string> defaultCwd;
        std::vector<std::string> paths;
        bool found;
    };
    // The first output has six lines but gives three paths: blanks, the carriage return and
    // trailing slashes are stripped, the folder starting with a dot is skipped, and the empty line
    // and "///" yield nothing. A default folder comes first and is not repeated, and on its own it
    // does not count as found.
    const std::vector<Case> cases = {
        {"/home/me/code/a/\n /home/me/code/b/\r\n\t~/proj/\n/home/me/.hidden/\n\n///\n",
         std::nullopt,
         {"/home/me/code/a", "/home/me/code/b", "~/proj"},
         true},
        {"/srv/app/\n/srv/other\n", "/srv/app", {"/srv/app", "/srv/other"}, true},
        {"/srv/app/\n", "/srv/app", {"/srv/app"}, true}, // already present still counts as found
        {"relative/dir/\n", std::nullopt, {"/relative/dir"}, true},
        {"/x/.git/\n\n", "/srv", {"/srv"}, false},
        {"", std::nullopt, {}, false},
    };
    for (const Case& c : cases) {
        // Starts as true so that the cases expecting false prove readListing sets it.
        bool found = true;
        EXPECT_EQ(SSHWorkspaceProbe::readListing(c.output, c.defaultCwd, found), c.paths) << c.output;
        EXPECT_EQ(found, c.found) << c.output;
    }
}

TEST(SSHWorkspaceProbe, RunsSSHWithTheFixedArgumentsAndRemembersSuccessesOnly) {
    FakeSSH ssh;
    SSHWorkspaceCache cache;
    RemoteTargetProfile target = sshTarget("ssh:box", "box", "/srv/app");
    target.sshUser = "me";
    target.sshPort = 2222;
    // Time is passed in, so the cache's expiry can be tested without waiting.
    const Timestamp t0 = Dates::now();

    ssh.answer("", 255); // unreachable, refused or timed out: the default folder only
    EXPECT_EQ(SSHWorkspaceProbe::probeSSHWorkspaces(target, cache, {}, t0, ssh.program()),
              std::vector<std::string>{"/srv/app"});
    // Options must come before the destination, since ssh takes what follows it as the remote
    // command. That command is passed as one argument and so fills one log line.
    EXPECT_EQ(ssh.log(),
              "-o\nBatchMode=yes\n-o\nConnectTimeout=3\n-o\nStrictHostKeyChecking=accept-new\n-p\n2222\n"
              "me@box\n" +
                  SSHWorkspaceProbe::kRemoteListingCommand + "\n--END--\n");

    ssh.answer("/srv/app/\n/srv/web/\n");
    const std::vector<std::string> listed = {"/srv/app", "/srv/web"};
    EXPECT_EQ(SSHWorkspaceProbe::probeSSHWorkspaces(target, cache, {}, t0, ssh.program()), listed);
    EXPECT_EQ(ssh.runs(), 2u); // the failure was not remembered

    // A different answer tells a cached list from a fresh one. At 299 seconds the old list returns
    // and the run count stays at 2.
    ssh.answer("/srv/changed/\n");
    EXPECT_EQ(SSHWorkspaceProbe::probeSSHWorkspaces(target, cache, {}, t0 + std::chrono::seconds(299),
                                                    ssh.program()),
              listed);
    EXPECT_EQ(ssh.runs(), 2u);
    // At exactly 300 seconds the entry has expired, so ssh runs again and the default folder is
    // put before the new path.
    EXPECT_EQ(SSHWorkspaceProbe::probeSSHWorkspaces(target, cache, {}, t0 + std::chrono::seconds(300),
                                                    ssh.program()),
              (std::vector<std::string>{"/srv/app", "/srv/changed"}));
    EXPECT_EQ(ssh.runs(), 3u);
}

TEST(SSHWorkspaceProbe, OptionLikeDestinationsAndOtherTransportsRunNothing) {
    FakeSSH ssh;
    ssh.answer("/srv/x/\n");
    SSHWorkspaceCache cache;
    // ssh would read a destination starting with "-" as an option, so the probe must return the
    // default folder without starting it.
    RemoteTargetProfile dashHost = sshTarget("ssh:bad", "-oProxyCommand=touch /tmp/pwned", "/srv/default");
    RemoteTargetProfile dashUser = sshTarget("ssh:bad-user", "box");
    dashUser.sshUser = "-lroot";
    // No destination at all: no folders, not even the default one.
    RemoteTargetProfile empty = sshTarget("ssh:empty", "", "/srv/default");
    empty.sshHost.reset();
    EXPECT_EQ(SSHWorkspaceProbe::probeSSHWorkspaces(dashHost, cache, {}, Dates::now(), ssh.program()),
              std::vector<std::string>{"/srv/default"});
    EXPECT_TRUE(
        SSHWorkspaceProbe::probeSSHWorkspaces(dashUser, cache, {}, Dates::now(), ssh.program()).empty());
    EXPECT_TRUE(SSHWorkspaceProbe::probeSSHWorkspaces(empty, cache, {}, Dates::now(), ssh.program()).empty());
    for (auto transport :
         {RemoteTargetProfile::TransportKind::local, RemoteTargetProfile::TransportKind::hermesHTTP}) {
        // Host and default folder are valid here, so only the transport can explain the empty
        // result.
        RemoteTargetProfile other = sshTarget("x", "box", "/srv/default");
        other.transport = transport;
        EXPECT_TRUE(
            SSHWorkspaceProbe::probeSSHWorkspaces(other, cache, {}, Dates::now(), ssh.program()).empty());
    }
    // One count at the end covers all five probes, because they share this script and its log.
    EXPECT_EQ(ssh.runs(), 0u);
}
