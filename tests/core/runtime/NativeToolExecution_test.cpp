#include "core/adapters/DriverTestSupport.hpp"
#include "core/router/WorkspacePathPolicy.hpp"
#include "core/runtime/ZervaNativeTools.hpp"
#include "platform/Text.hpp"
#include "support/GitRepo.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zerva {
namespace {

namespace Tools = ZervaNativeTools;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A listening Unix socket at `path`, closed at the end.
class UnixSocketListener {
public:
    explicit UnixSocketListener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        ::listen(fd_, 1);
    }
    ~UnixSocketListener() { ::close(fd_); }

private:
    int fd_;
};

class NativeToolExecution : public ::testing::Test {
protected:
    void SetUp() override {
        h = Tools::canonicalPath(home.path().string());
        root = h + "/ws";
        fs::create_directories(root);
        writeFile(root + "/three.txt", "a\nb\nc");
        writeFile(root + "/crlf.txt", "x\r\ny\n");
        writeFile(root + "/empty.txt", "");
        writeFile(root + "/twice.txt", "cafe cafe");
        writeFile(root + "/bad.bin", std::string("\xff\xfe", 2));
        writeFile(h + "/.ssh/id_test", "SECRET-MARKER\n");
        writeFile(h + "/.config/Zerva/config.json", "{\"pairingToken\":\"SECRET-MARKER\"}");
    }
    Tools::ToolResult run(const std::string& tool, Json args) { return Tools::execute(tool, args, root, {}); }

    testing::TempHome home;
    // The temporary home may lie inside a checkout: git must not find that repository from here.
    testing::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", home.path().parent_path().string()};
    std::string h, root;
};

TEST_F(NativeToolExecution, TableOfResults) {
    std::string many;
    for (int i = 1; i <= 400; ++i)
        many += "l" + std::to_string(i) + "\n";
    writeFile(root + "/many.txt", many);
    const std::string denied = "Access denied to protected credential/system path: ";
    struct Row {
        const char* tool;
        Json args;
        std::string output;
        bool isError;
    } rows[] = {
        {"read_file", {{"path", "three.txt"}}, "1: a\n2: b\n3: c", false},
        {"read_file", {{"path", "three.txt"}, {"start_line", 0}, {"end_line", 1}}, "1: a", false},
        {"read_file", {{"path", "three.txt"}, {"start_line", 2}, {"end_line", 1}}, "2: b", false},
        {"read_file", {{"path", "three.txt"}, {"start_line", 2}, {"end_line", 99}}, "2: b\n3: c", false},
        {"read_file", {{"path", "three.txt"}, {"start_line", 5}}, "File has only 3 lines", false},
        {"read_file", {{"path", "crlf.txt"}}, "1: x\n2: \n3: y\n4: ", false},
        {"read_file", {{"path", "empty.txt"}}, "1: ", false},
        {"read_file", {{"path", "  "}}, "Missing path argument", true},
        {"read_file", {{"path", 7}}, "Missing path argument", true},
        {"read_file", {{"path", "bad.bin"}}, "Unable to read UTF-8 file at " + root + "/bad.bin", true},
        {"read_file", {{"path", "~/.ssh/id_test"}}, denied + h + "/.ssh/id_test", true},
        {"read_file",
         {{"path", h + "/.config/Zerva/config.json"}},
         denied + h + "/.config/Zerva/config.json",
         true},
        {"write_file", {{"path", "a.txt"}}, "Missing path or content argument", true},
        {"write_file",
         {{"path", "~/.ssh/x"}, {"content", "k"}},
         "Refused write to protected path: " + h + "/.ssh/x",
         true},
        {"apply_patch",
         {{"path", "twice.txt"}, {"target", ""}, {"replacement", "x"}},
         "Missing path, target, or replacement argument",
         true},
        {"apply_patch",
         {{"path", "nope.txt"}, {"target", "a"}, {"replacement", "x"}},
         "File not found or unreadable: " + root + "/nope.txt",
         true},
        {"apply_patch",
         {{"path", "twice.txt"}, {"target", "tea"}, {"replacement", "x"}},
         "Target snippet not found verbatim in " + root + "/twice.txt",
         true},
        {"apply_patch",
         {{"path", "~/.config/Zerva/config.json"}, {"target", "a"}, {"replacement", "x"}},
         "Refused patch on protected path: " + h + "/.config/Zerva/config.json",
         true},
        {"delete_file", Json::object(), "Missing path argument", true},
        {"delete_file",
         {{"path", "."}},
         "Refused deletion of protected or workspace root path: " + root,
         true},
        {"delete_file", {{"path", "~"}}, "Refused deletion of protected or workspace root path: " + h, true},
        {"delete_file", {{"path", "/"}}, "Refused deletion of protected or workspace root path: /", true},
        {"delete_file", {{"path", ".."}}, "Refused deletion of protected or workspace root path: " + h, true},
        {"delete_file",
         {{"path", "~/.ssh"}},
         "Refused deletion of protected or workspace root path: " + h + "/.ssh",
         true},
        {"list_files", {{"path", "~/.ssh"}}, denied + h + "/.ssh", true},
        {"list_files", {{"path", "~/.config/Zerva"}}, denied + h + "/.config/Zerva", true},
        {"list_files", {{"path", "nope"}}, "Directory not found or unreadable: " + root + "/nope", true},
        {"search_code", {{"query", " "}}, "Missing query argument", true},
        {"search_code", {{"query", "SECRET-MARKER"}, {"path", "~/.ssh"}}, denied + h + "/.ssh", true},
        {"search_code",
         {{"query", "SECRET-MARKER"}, {"path", "~/.config/Zerva"}},
         denied + h + "/.config/Zerva",
         true},
        {"search_code",
         {{"query", "SECRET-MARKER"}, {"path", "~"}},
         "No matches found for 'SECRET-MARKER'.",
         false},
        {"search_code", {{"query", "-b"}}, "No matches found for '-b'.", false},
        {"git_status", Json::object(), "Not a git repository: " + root, false},
        {"git_commit", {{"message", "m"}}, "", true}, // checked by prefix below
        {"run_shell", {{"command", "true"}}, "(exit code 0)", false},
        {"run_shell", {{"command", "echo out; echo err >&2; exit 1"}}, "out\nerr", true},
        {"run_shell", Json::object(), "Missing command argument", true},
        {"http_request", {{"url", "ftp://x/y"}}, "Invalid http/https URL", true},
        {"http_request", {{"url", "example.com"}}, "Invalid http/https URL", true},
        {"mcp__x__y", Json::object(), "Unknown native tool: mcp__x__y", true},
        {"nope", Json::object(), "Unknown native tool: nope", true},
    };
    for (const auto& row : rows) {
        auto got = run(row.tool, row.args);
        if (std::string(row.tool) == "git_commit") {
            EXPECT_TRUE(Text::startsWith(got.output, "git add failed: ")) << got.output;
            EXPECT_TRUE(got.isError);
            continue;
        }
        EXPECT_EQ(got.output, row.output) << row.tool << " " << row.args.dump();
        EXPECT_EQ(got.isError, row.isError) << row.tool << " " << row.args.dump();
    }
    auto lines = Text::split(run("read_file", {{"path", "many.txt"}}).output, '\n');
    EXPECT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines.back(), "300: l300");
    EXPECT_TRUE(fs::exists(root)) << "nothing above was deleted";
    EXPECT_TRUE(fs::exists(h + "/.ssh/id_test"));
}

TEST_F(NativeToolExecution, OnlyRegularFilesOfBoundedSizeAreRead) {
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
    {
        std::ofstream big(root + "/big.txt");
        big << "a\n";
    }
    fs::resize_file(root + "/big.txt", 100u << 20); // sparse: 100 MiB without writing them
    UnixSocketListener socket(root + "/sock");
    fs::create_directories(root + "/folder");
    const std::string notRegular = "Not a regular file (device, FIFO, socket or folder): ";
    const std::string tooLarge = "File too large to read (limit 4 MiB): ";
    struct Row {
        const char* tool;
        std::string path, output;
    } rows[] = {
        {"read_file", "/dev/zero", notRegular + "/dev/zero"},
        {"read_file", "pipe", notRegular + root + "/pipe"},
        {"read_file", "sock", notRegular + root + "/sock"},
        {"read_file", "folder", notRegular + root + "/folder"},
        {"read_file", "big.txt", tooLarge + root + "/big.txt"},
        {"apply_patch", "pipe", notRegular + root + "/pipe"},
        {"apply_patch", "big.txt", tooLarge + root + "/big.txt"},
    };
    for (const auto& row : rows) {
        auto got = run(row.tool, {{"path", row.path}, {"target", "a"}, {"replacement", "b"}});
        EXPECT_EQ(got.output, row.output) << row.tool << " " << row.path;
        EXPECT_TRUE(got.isError);
    }
    // Just under the limit is still read.
    writeFile(root + "/fits.txt", std::string((4u << 20) - 1, 'x'));
    EXPECT_EQ(run("read_file", {{"path", "fits.txt"}}).output.size(), (4u << 20) - 1 + 3);
}

TEST_F(NativeToolExecution, LinuxCredentialFilesAreProtected) {
    const std::vector<std::string> secrets = {"/.claude/.credentials.json",
                                              "/.codex/auth.json",
                                              "/.config/gh/hosts.yml",
                                              "/.git-credentials",
                                              "/.config/git/credentials",
                                              "/.netrc",
                                              "/.config/gcloud/credentials.db",
                                              "/.azure/msal_token_cache.json",
                                              "/.docker/config.json",
                                              "/.gemini/oauth_creds.json",
                                              "/.local/share/opencode/auth.json",
                                              "/.hermes/.env",
                                              "/.npmrc",
                                              "/.pypirc",
                                              "/.cargo/credentials.toml",
                                              "/.config/opencode/auth.json",
                                              "/.gem/credentials",
                                              "/.config/hub",
                                              "/.terraform.d/credentials.tfrc.json",
                                              "/.m2/settings.xml",
                                              "/.gradle/gradle.properties"};
    for (const auto& secret : secrets) {
        writeFile(h + secret, "token=SECRET-MARKER\n");
        auto got = run("read_file", {{"path", h + secret}});
        EXPECT_EQ(got.output, "Access denied to protected credential/system path: " + h + secret);
        EXPECT_TRUE(Tools::assessRisk("write_file", {{"path", h + secret}}, root, nullptr, true, false))
            << secret;
    }
    // The gateway's own environment, however the path is written.
    for (const std::string& environ :
         std::vector<std::string>{"/proc/self/environ", "/proc/thread-self/environ",
                                  "/proc/" + std::to_string(::getpid()) + "/environ"}) {
        auto got = run("read_file", {{"path", environ}});
        EXPECT_TRUE(got.isError) << environ;
        EXPECT_TRUE(Text::startsWith(got.output, "Access denied to protected credential/system path: /proc/"))
            << got.output;
    }
    // Other folders of the home stay readable.
    writeFile(h + "/.config/app/settings.json", "{}");
    EXPECT_EQ(run("read_file", {{"path", h + "/.config/app/settings.json"}}).output, "1: {}");
    auto searched = run("search_code", {{"query", "SECRET-MARKER"}, {"path", "~"}});
    EXPECT_EQ(searched.output, "No matches found for 'SECRET-MARKER'.");
}

TEST_F(NativeToolExecution, EverythingOfTheGatewaysOwnProcessIsProtected) {
    // Our standard output may be a log file that holds the pairing token.
    const std::string pid = std::to_string(::getpid());
    const std::string tid = std::to_string(::gettid());
    fs::create_symlink("/proc/self/fd/1", root + "/out");
    fs::create_symlink("/proc/" + pid + "/fd", root + "/fds");
    fs::create_symlink(root + "/out", root + "/chain");
    const std::string denied = "Access denied to protected credential/system path: ";
    struct Row {
        std::string path, deniedAs;
    } rows[] = {
        {"/proc/self/fd/1", "/proc/self/fd/1"},
        {"/proc/self/cmdline", "/proc/self/cmdline"},
        {"/proc/self/../self/maps", "/proc/self/maps"},
        {"/proc/thread-self/fd/1", "/proc/thread-self/fd/1"},
        {"/proc/" + pid + "/fd/1", "/proc/" + pid + "/fd/1"},
        {"/proc/" + pid + "/task/" + tid + "/fd/1", "/proc/" + pid + "/task/" + tid + "/fd/1"},
        {"/proc/" + tid + "/status", "/proc/" + tid + "/status"},
        {"out", "/proc/self/fd/1"},
        {"chain", "/proc/self/fd/1"},
        {"fds/1", "/proc/" + pid + "/fd/1"},
    };
    for (const auto& row : rows) {
        auto got = run("read_file", {{"path", row.path}});
        EXPECT_EQ(got.output, denied + row.deniedAs) << row.path;
        EXPECT_TRUE(got.isError) << row.path;
        EXPECT_TRUE(Tools::assessRisk("write_file", {{"path", row.path}}, root, nullptr, true, false))
            << row.path;
    }
    // Other processes' entries, bar their environment, and /proc itself stay readable.
    EXPECT_FALSE(Tools::isProtectedSystemOrSecretPath("/proc/1/status"));
    EXPECT_TRUE(Tools::isProtectedSystemOrSecretPath("/proc/1/environ"));
    EXPECT_FALSE(Tools::isProtectedSystemOrSecretPath("/proc/cpuinfo"));
    EXPECT_FALSE(run("read_file", {{"path", "/proc/cpuinfo"}}).isError);
}

TEST_F(NativeToolExecution, WhatTheFileRoutesDenyIsProtected) {
    // Whatever a phone may not download, the agent may not read and send out either.
    const auto policy = WorkspacePathPolicy::forCurrentUser({});
    ASSERT_FALSE(policy.deniedFolders().empty());
    for (const std::string& folder : policy.deniedFolders()) {
        EXPECT_TRUE(Tools::isProtectedSystemOrSecretPath(folder)) << folder;
        EXPECT_TRUE(Tools::isProtectedSystemOrSecretPath(folder + "/inner")) << folder;
    }
    for (const char* agentFile : {"/.claude/settings.json", "/.claude.json", "/.codex/config.toml",
                                  "/.hermes/config.yaml", "/.gemini/settings.json"}) {
        writeFile(h + agentFile, "token=SECRET-MARKER\n");
        auto got = run("read_file", {{"path", h + agentFile}});
        EXPECT_EQ(got.output, "Access denied to protected credential/system path: " + h + agentFile);
    }
}

TEST_F(NativeToolExecution, PathArgumentsWithControlBytesAreRefusedBeforeAnyCheck) {
    writeFile(root + "/keep/inner.txt", "kept");
    for (const auto& [tool, path] : std::vector<std::pair<std::string, std::string>>{
             {"delete_file", root + "/keep/" + std::string(1, '\0')},
             {"delete_file", "keep" + std::string(1, '\0') + "/inner.txt"},
             {"write_file", root + "/new" + std::string(1, '\n') + ".txt"},
             {"list_files", root + std::string(1, '\x7f')}}) {
        Json args = {{"path", path}, {"content", "x"}};
        auto refused = Tools::refusedPathArgument(args);
        ASSERT_TRUE(refused) << tool;
        EXPECT_EQ(*refused, "Invalid path in \"path\": control characters are not allowed");
        auto got = run(tool, args);
        EXPECT_TRUE(got.isError) << tool;
        EXPECT_EQ(got.output, *refused) << tool;
    }
    EXPECT_EQ(readFile(root + "/keep/inner.txt"), "kept");
    EXPECT_FALSE(Tools::refusedPathArgument({{"path", "keep/inner.txt"}}));
}

TEST_F(NativeToolExecution, ASearchNeverShowsALineOfAProtectedFile) {
    // Line breaks that are no line feeds (CR, VT, FF, U+2028) must not cut a protected match loose from
    // its file name.
    writeFile(h + "/.ssh/config", "Host x\rIdentityFile ~/.ssh/SECRET-ONE\n\vSECRET-TWO\fSECRET-THREE\n"
                                  "a\u2028SECRET-FOUR\n");
    writeFile(h + "/.git-credentials", "x\rhttps://u:SECRET-FIVE@host\n");
    writeFile(root + "/open.txt", "SECRET-SIX\rvisible\n");
    auto searched = run("search_code", {{"query", "SECRET"}, {"path", "~"}});
    EXPECT_EQ(searched.output.find("IdentityFile"), std::string::npos) << searched.output;
    for (const char* hidden : {"ONE", "TWO", "THREE", "FOUR", "FIVE"})
        EXPECT_EQ(searched.output.find(std::string("SECRET-") + hidden), std::string::npos)
            << searched.output;
    // A file outside them still shows, its CR as a line break of the result.
    EXPECT_EQ(searched.output, root + "/open.txt:1:SECRET-SIX\nvisible");
}

TEST_F(NativeToolExecution, WritesCreateFoldersAndKeepTheFilesMode) {
    auto made = run("write_file", {{"path", "new/deep/f.txt"}, {"content", ""}});
    EXPECT_EQ(made.output, "Written 0 bytes to " + root + "/new/deep/f.txt");
    EXPECT_FALSE(made.isError);
    writeFile(root + "/secret.env", "A=1\n");
    fs::permissions(root + "/secret.env", fs::perms(0600));
    writeFile(root + "/tool.sh", "#!/bin/sh\necho a\n");
    fs::permissions(root + "/tool.sh", fs::perms(0755));
    EXPECT_EQ(run("write_file", {{"path", "secret.env"}, {"content", "A=2 é\n"}}).output,
              "Written 7 bytes to " + root + "/secret.env");
    EXPECT_EQ(readFile(root + "/secret.env"), "A=2 é\n");
    EXPECT_EQ(modeOf(root + "/secret.env"), 0600u);
    EXPECT_EQ(
        run("apply_patch", {{"path", "tool.sh"}, {"target", "echo a"}, {"replacement", "echo b"}}).output,
        "Applied patch cleanly to " + root + "/tool.sh");
    EXPECT_EQ(readFile(root + "/tool.sh"), "#!/bin/sh\necho b\n");
    EXPECT_EQ(modeOf(root + "/tool.sh"), 0755u);
    EXPECT_EQ(run("apply_patch", {{"path", "twice.txt"}, {"target", "cafe"}, {"replacement", ""}}).output,
              "Applied patch cleanly to " + root + "/twice.txt");
    EXPECT_EQ(readFile(root + "/twice.txt"), " ");
    // Through a link the target file is replaced and the link stays.
    fs::create_symlink(root + "/secret.env", root + "/link.env");
    run("write_file", {{"path", "link.env"}, {"content", "B"}});
    EXPECT_TRUE(fs::is_symlink(root + "/link.env"));
    EXPECT_EQ(readFile(root + "/secret.env"), "B");
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(NativeToolExecution, DeleteAndListFolders) {
    writeFile(root + "/dir/inner.txt", "x");
    EXPECT_EQ(run("delete_file", {{"path", "dir"}}).output, "Deleted " + root + "/dir");
    EXPECT_FALSE(fs::exists(root + "/dir"));
    EXPECT_TRUE(run("delete_file", {{"path", "dir"}}).isError);
    fs::path list = root + "/list";
    for (int i = 0; i < 200; ++i)
        writeFile(list / ("f" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i)), "abc");
    writeFile(list / ".hidden", "x");
    fs::create_directories(list / "Sub");
    auto listed = Text::split(run("list_files", {{"path", "list"}}).output, '\n');
    ASSERT_EQ(listed.size(), 160u);
    EXPECT_EQ(listed[0], "[DIR]  Sub/") << "upper case sorts first";
    EXPECT_EQ(listed[1], "[FILE] f000 (3B)");
    fs::create_directories(root + "/void");
    EXPECT_EQ(run("list_files", {{"path", "void"}}).output, "(empty directory)");
}

// Gives the search program one more path to search after the workspace: a FIFO nobody writes to, which
// it waits on until the time limit ends it.
class StuckSearchLauncher : public ProcessLauncherWrapper {
public:
    StuckSearchLauncher(std::string fifo)
        : ProcessLauncherWrapper(makePosixProcessLauncher()), fifo_(std::move(fifo)) {}
    Result<std::shared_ptr<Process>> spawn(const ProcessSpec& spec) override {
        ProcessSpec stuck = spec;
        stuck.arguments.push_back(fifo_);
        return target_->spawn(stuck);
    }

private:
    std::string fifo_;
};

TEST_F(NativeToolExecution, ASearchStoppedByItsTimeLimitSaysSoAndKeepsWhatItFound) {
    writeFile(root + "/found.txt", "needle here\n");
    ASSERT_EQ(::mkfifo((home.path() / "stuck").c_str(), 0600), 0);
    Tools::Seams seams;
    seams.launcher = std::make_shared<StuckSearchLauncher>((home.path() / "stuck").string());
    seams.searchTimeLimit = 300ms;
    auto found = Tools::execute("search_code", {{"query", "needle"}}, root, {}, {}, seams);
    EXPECT_FALSE(found.isError);
    EXPECT_EQ(found.output, root +
                                "/found.txt:1:needle here\n[the search stopped at its time limit of 300 ms; "
                                "these are the matches found until then]");
    auto none = Tools::execute("search_code", {{"query", "absent"}}, root, {}, {}, seams);
    EXPECT_EQ(none.output,
              "No matches found for 'absent' before the search stopped at its time limit of 300 ms.");
}

TEST_F(NativeToolExecution, SearchGitAndShell) {
    testing::GitRepo repo(root, "repo");
    repo.write("src/a.txt", "needle one\n");
    repo.commitAll("init");
    const std::string repoRoot = Tools::canonicalPath(repo.str());
    auto found = Tools::execute("search_code", {{"query", "needle"}}, repoRoot, {});
    EXPECT_EQ(found.output, repoRoot + "/src/a.txt:1:needle one");
    EXPECT_EQ(Tools::execute("git_diff", Json::object(), repoRoot, {}).output,
              "Working tree has no unstaged diffs.");
    repo.write("src/a.txt", "needle two\n");
    EXPECT_NE(Tools::execute("git_diff", Json::object(), repoRoot, {}).output.find("+needle two"),
              std::string::npos);
    EXPECT_EQ(Tools::execute("git_status", Json::object(), repoRoot, {}).output, "分支: main\nM src/a.txt");
    auto skipped = Tools::execute("git_commit", {{"message", "m"}, {"add_all", false}}, repoRoot, {});
    EXPECT_TRUE(skipped.isError) << "nothing staged: " << skipped.output;
    auto committed = Tools::execute("git_commit", {{"message", "second"}}, repoRoot, {});
    EXPECT_FALSE(committed.isError) << committed.output;
    EXPECT_NE(committed.output.find("second"), std::string::npos);
    auto shell = Tools::execute("run_shell", {{"command", "pwd; printf '%.0sx' $(seq 20000)"}}, repoRoot, {});
    EXPECT_EQ(shell.output.substr(0, repoRoot.size() + 1), repoRoot + "\n");
    EXPECT_EQ(Text::graphemeCount(shell.output), 16000u);
}

TEST_F(NativeToolExecution, HttpRequests) {
    testing::FixtureServer server("fake-llm-provider.py", "-", home.path() / "http.jsonl");
    auto posted =
        run("http_request",
            {{"url", server.url() + "/plain/v1/chat/completions"}, {"method", "post"}, {"body", "{}"}});
    EXPECT_FALSE(posted.isError);
    EXPECT_TRUE(Text::startsWith(posted.output, "HTTP 200\n{")) << posted.output;
    EXPECT_NE(posted.output.find("一次说完"), std::string::npos);
    auto logged = server.requests();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["body"], "{}");
    EXPECT_EQ(logged[0]["headers"]["content-type"], "application/json");
    auto failed =
        run("http_request",
            {{"url", server.url() + "/http500/v1/chat/completions"}, {"method", "POST"}, {"body", "{}"}});
    EXPECT_TRUE(failed.isError);
    EXPECT_EQ(failed.output, "HTTP 500\n" + std::string(2000, 'E'));
    auto get = run("http_request", {{"url", "HTTP" + server.url().substr(4) + "/x"}});
    EXPECT_TRUE(get.isError);
    EXPECT_TRUE(Text::startsWith(get.output, "HTTP 501\n")) << get.output;
    auto refused = run("http_request", {{"url", "http://127.0.0.1:1/"}});
    EXPECT_TRUE(refused.isError);
    EXPECT_TRUE(Text::startsWith(refused.output, "HTTP request failed: ")) << refused.output;
}

TEST(NativeToolProcess, CapturesBoundsAndReaps) {
    using Tools::runProcessCapture;
    auto both = runProcessCapture("/bin/sh", {"-c", "echo ' out '; echo err >&2; exit 4"}, "/", 5);
    EXPECT_EQ(both.exitCode, 4);
    EXPECT_EQ(both.output, "out\nerr");
    EXPECT_EQ(runProcessCapture("/bin/sh", {"-c", "echo only >&2"}, "/", 5).output, "only");
    EXPECT_EQ(runProcessCapture("/bin/sh", {"-c", "pwd"}, "/does/not/exist", 5).output,
              fs::current_path().string());
    auto missing = runProcessCapture("/does/not/exist", {}, "/", 5);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("/does/not/exist"), std::string::npos) << missing.output;

    // A limit below 2 s counts as 2 s; the child gets SIGTERM then and its output so far comes back.
    auto start = std::chrono::steady_clock::now();
    auto slow = runProcessCapture("/bin/sh", {"-c", "echo begun; exec sleep 30"}, "/", 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(slow.exitCode, SIGTERM);
    EXPECT_EQ(slow.output, "begun");
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(10));

    // A child that ignores SIGTERM is killed 2 s later; a grandchild holding the pipes does not hold us up.
    start = std::chrono::steady_clock::now();
    auto stubborn = runProcessCapture("/bin/sh", {"-c", "trap '' TERM; (sleep 30 &) ; sleep 30"}, "/", 2);
    EXPECT_EQ(stubborn.exitCode, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // Past the 8 MiB cap a stream keeps its first 8 MiB up to the last whole character, and says so.
    auto big = runProcessCapture("/bin/sh", {"-c", "yes 中文 | head -c 9437184"}, "/", 30);
    const std::string note = "\n[output cut at 8 MiB]";
    ASSERT_TRUE(Text::endsWith(big.output, note)) << big.output.substr(0, 40);
    const std::string kept = big.output.substr(0, big.output.size() - note.size());
    EXPECT_TRUE(Text::isValidUtf8(kept));
    EXPECT_GT(kept.size(), (8u << 20) - 8);
    EXPECT_TRUE(Text::startsWith(kept, "中文\n中文\n"));
    auto shown = ZervaNativeTools::execute("run_shell", {{"command", "yes 中文 | head -c 8388609"}}, "/", {});
    EXPECT_EQ(Text::graphemeCount(shown.output), 16000u);
    EXPECT_TRUE(Text::startsWith(shown.output, "中文\n中文")) << shown.output.substr(0, 40);

    // A stop request (here one made before the start) ends the child the same way at once.
    std::stop_source stop;
    stop.request_stop();
    start = std::chrono::steady_clock::now();
    auto stopped = runProcessCapture("/bin/sh", {"-c", "exec sleep 30"}, "/", 60, stop.get_token());
    EXPECT_EQ(stopped.exitCode, SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
} // namespace zerva
