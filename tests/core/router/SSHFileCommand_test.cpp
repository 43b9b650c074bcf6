/*
 * Checks the file commands sent over ssh: their text, the parsing of what a listing prints, and
 * the run of the ssh program itself. The first two are plain string functions. For the run, a
 * shell script takes the place of ssh through RunOptions::sshProgram and leaves its arguments and
 * standard input in files that the test reads back. A run gives its output only on success;
 * failure, time-out and stop all give an empty optional.
 */
#include "core/router/SSHFileCommand.hpp"
#include "platform/Text.hpp"
#include "support/TempHome.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace zerva {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

TEST(SSHFileCommandTest, CommandLinesQuoteEveryPathAsOneWord) {
    struct Case {
        std::string path, list, download;
    };
    // A single quote cannot stand inside single quotes, so "it's" closes the quote, adds an
    // escaped one and opens it again: 'it'\''s'. The "--" keeps a path such as "-rf" from being
    // taken as an option. "$HOME" is special in the listing alone, where double quotes let the
    // remote shell expand it; the download treats it as a plain name.
    const std::vector<Case> cases = {
        {"$HOME", "cd \"$HOME\" && pwd && ls -1Ap", "cat -- '$HOME'"},
        {"/srv/it's", "cd -- '/srv/it'\\''s' && pwd && ls -1Ap", "cat -- '/srv/it'\\''s'"},
        {"~/notes", "cd -- '~/notes' && pwd && ls -1Ap", "cat -- '~/notes'"},
        {"-rf; $(reboot) `x`", "cd -- '-rf; $(reboot) `x`' && pwd && ls -1Ap", "cat -- '-rf; $(reboot) `x`'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(SSHFileCommand::listCommand(c.path), c.list);
        EXPECT_EQ(SSHFileCommand::downloadCommand(c.path), c.download);
    }
}

TEST(SSHFileCommandTest, ListingOutputBecomesEntries) {
    // The first line is the folder that pwd printed; the rest are names, where a final "/" from ls
    // -p marks a folder. "./", "../" and blank lines are dropped, and spaces around a name are
    // trimmed, so "  spaced name " becomes "spaced name".
    auto listing = SSHFileCommand::listingJSON("/srv/proj\n./\n../\nsrc/\nREADME.md\n\n  spaced name \n");
    ASSERT_TRUE(listing);
    EXPECT_EQ((*listing)["path"], "/srv/proj");
    EXPECT_EQ((*listing)["parent"], "/srv");
    Json expected = Json::array({
        {{"name", "src"}, {"path", "/srv/proj/src"}, {"is_directory", true}},
        {{"name", "README.md"}, {"path", "/srv/proj/README.md"}, {"is_directory", false}},
        {{"name", "spaced name"}, {"path", "/srv/proj/spaced name"}, {"is_directory", false}},
    });
    EXPECT_EQ((*listing)["entries"], expected);

    // The root has no parent key, and its children are joined without a double slash: "/bin", not
    // "//bin".
    auto root = SSHFileCommand::listingJSON("/\nbin/\n");
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->contains("parent"));
    EXPECT_EQ((*root)["entries"][0]["path"], "/bin");
    EXPECT_EQ((*SSHFileCommand::listingJSON("/srv\nx\n"))["parent"], "/");
    // The bytes ff and fe are not valid UTF-8, and one such name makes the whole listing fail.
    EXPECT_FALSE(SSHFileCommand::listingJSON("/srv\n\xff\xfe\n"));
}

// A stand-in for ssh: a script that records its arguments and what its standard input is, then does
// what the test asks. It never touches the network.
class FakeSSH : public ::testing::Test {
protected:
    // The recording comes before the body, so an "args" file proves that the script started, even
    // if the body then fails or hangs. A second call overwrites the same script. The owner needs
    // execute permission, or it could not be launched by its path.
    std::string script(const std::string& body) {
        std::string path = (dir.path() / "ssh").string();
        writeText(path, "#!/bin/sh\n"
                        "printf '%s\\n' \"$@\" > '" +
                            (dir.path() / "args").string() +
                            "'\n"
                            "readlink /proc/self/fd/0 > '" +
                            (dir.path() / "stdin").string() + "'\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::string recorded(const char* name) { return readText(dir.path() / name); }

    // The user, host and port set here come back in the recorded arguments as "-p 2222" and
    // "me@devbox".
    RemoteTargetProfile target() const {
        RemoteTargetProfile t;
        t.id = "box";
        t.transport = RemoteTargetProfile::TransportKind::ssh;
        t.sshHost = "devbox";
        t.sshUser = "me";
        t.sshPort = 2222;
        return t;
    }

    testing::TempDir dir;
    std::shared_ptr<ProcessLauncher> launcher = makePosixProcessLauncher();
};

TEST_F(FakeSSH, RunPassesTheArgumentsAndKeepsBinaryOutputUpToTheCap) {
    SSHFileCommand::RunOptions options;
    // 4 bytes of binary, then far more than the cap; the remote command must be able to finish.
    options.sshProgram = script("printf '\\000\\377\\376A'; head -c 300000 /dev/zero\n");
    auto out = SSHFileCommand::run(*launcher, target(), "cat -- '/x'", 6, options);
    ASSERT_TRUE(out);
    // The cap of 6 keeps the 4 printed bytes and the first 2 zeros. The length is given because
    // the text starts with a NUL, and the literal is split so that "A" is not read as a further
    // digit of \xfe.
    EXPECT_EQ(*out, std::string("\0\xff\xfe"
                                "A\0\0",
                                6));
    EXPECT_EQ(recorded("args"), "-o\nBatchMode=yes\n-o\nConnectTimeout=10\n-o\nServerAliveInterval=15\n-o\n"
                                "StrictHostKeyChecking=accept-new\n-p\n2222\nme@devbox\ncat -- '/x'\n");
    // With /dev/null as its input, the child cannot wait for or consume what the gateway's own
    // standard input holds.
    EXPECT_EQ(recorded("stdin"), "/dev/null\n");
}

TEST_F(FakeSSH, FailuresGiveNothing) {
    SSHFileCommand::RunOptions options;
    // The exit code decides: the text printed before "exit 3" is dropped.
    options.sshProgram = script("echo partial; exit 3\n");
    EXPECT_FALSE(SSHFileCommand::run(*launcher, target(), "ls", 100, options));
    options.sshProgram = script("exit 0\n");
    EXPECT_FALSE(SSHFileCommand::run(*launcher, target(), "ls", 100, options)); // empty output
    options.sshProgram = (dir.path() / "missing-ssh").string();
    EXPECT_FALSE(SSHFileCommand::run(*launcher, target(), "ls", 100, options));
}

TEST_F(FakeSSH, ADestinationThatLooksLikeAnOptionNeverStartsSSH) {
    SSHFileCommand::RunOptions options;
    options.sshProgram = script("echo ran\n");
    auto bad = target();
    // Without a user the destination is the bare host, so it starts with "-". With one it would
    // start with "me@" and not look like an option.
    bad.sshUser.reset();
    bad.sshHost = "-oProxyCommand=touch /tmp/owned";
    EXPECT_FALSE(SSHFileCommand::run(*launcher, bad, "ls", 100, options));
    EXPECT_FALSE(fs::exists(dir.path() / "args"));
}

TEST_F(FakeSSH, ATimeOutKillsTheWholeGroupAndReapsIt) {
    SSHFileCommand::RunOptions options;
    options.timeout = std::chrono::milliseconds(300);
    // The script leaves a child in the background and waits for it. Ending the script alone would
    // leave that sleep running, so its process id is written down for the check below.
    options.sshProgram =
        script("sleep 60 & echo $! > '" + (dir.path() / "child").string() + "'\necho early\nwait\n");
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(SSHFileCommand::run(*launcher, target(), "ls", 100, options));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    // The grandchild got the group's signal: it is gone, or a zombie waiting for init.
    const std::string stat = "/proc/" + Text::trim(recorded("child")) + "/stat";
    // In /proc/<pid>/stat the state letter follows the program name in parentheses. The name may
    // itself contain ")", so the last one is searched for, and the state is two characters further
    // on. An absent file means that the process has been reaped.
    auto dead = [&] {
        std::string text = fs::exists(stat) ? readText(stat) : "";
        auto close = text.rfind(')');
        return text.empty() || (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0);
    };
    // The signal is delivered and handled on the kernel's own time, so the state is polled for up
    // to 5 seconds rather than read once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!dead() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(dead());
}

TEST_F(FakeSSH, AStopRequestEndsTheRunEarly) {
    SSHFileCommand::RunOptions options;
    const fs::path started = dir.path() / "started";
    // The marker is made after the echo, so the stop comes when there is already output to drop.
    // With exec the sleep takes the shell's place and no extra child is left.
    options.sshProgram = script("echo partial\ntouch '" + started.string() + "'\nexec sleep 60\n");
    std::stop_source stop;
    // It starts with a value, so the final check can pass only if run itself returned an empty
    // optional.
    std::optional<std::string> out = std::string("not yet");
    std::thread runner(
        [&] { out = SSHFileCommand::run(*launcher, target(), "ls", 100, options, stop.get_token()); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(started));
    const auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    // The join must come before out is read, as the runner thread writes it.
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5)); // not the 12 s limit
    EXPECT_FALSE(out); // what was printed before the stop is not an answer
}

} // namespace
} // namespace zerva
