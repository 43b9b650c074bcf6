// The managed setup flows with fake installer programs (tiny shell scripts in a folder of the test's own):
// success, failure and its last-line rule, cancel with a grandchild still running, output split inside a
// character, the confirmation rule, re-check and retry.
#include "app/services/SetupFlowOutput.hpp"
#include "app/support/RecordingLinkOpener.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "app/viewmodel/SetupInstallers.hpp"
#include "core/discovery/LocalAgentScanner.hpp"
#include "core/storage/ConfigStore.hpp"

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zerva {
namespace {

using Flow = ZervaViewModel::ServiceFlowState;
using test::TestViewModel;
using test::waitFor;

// A missing file reads as an empty string. The tests rely on this when they wait for a script to
// write its file and when they check that nothing was written.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gone, or a zombie no one has reaped yet (it runs no more).
bool processGone(pid_t pid) {
    // Linux has one such file for each process. It can no longer be read once the process has been
    // reaped.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // The program name stands in brackets and may itself contain spaces or brackets, so the search
    // starts from the end. The state letter is two places further on: in "123 (sh) Z 1" the
    // bracket is at index 7 and the Z at 9.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The defaults describe a service that is off and not found, the usual state before an install.
AgentProfile agent(const std::string& id, AgentKind kind, bool enabled = false, bool detected = false,
                   std::string note = {}) {
    AgentProfile profile(id, kind);
    profile.enabled = enabled;
    profile.detected = detected;
    profile.statusNote = std::move(note);
    return profile;
}

// Gives each test a folder of fake programs and a view model that can find no others. What would
// leave the test, such as the clipboard, links and desktop apps, is recorded in members instead.
class SetupFlows : public test::ViewModelTest {
protected:
    void SetUp() override {
        // The base set-up must come first, because bin() lies in the home folder that the base
        // class provides.
        ViewModelTest::SetUp();
        std::filesystem::create_directories(bin());
    }

    std::filesystem::path bin() const { return home.path() / "bin"; }
    std::filesystem::path file(const std::string& name) const { return home.path() / name; }

    // Writing a name again replaces the program, so one test can change how the next run behaves.
    void script(const std::string& name, const std::string& body) {
        const std::filesystem::path path = bin() / name;
        // The temporary stream closes at the end of this statement. The script is then complete
        // and no longer open for writing, which Linux requires before it can be run.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }

    // A view model whose setup steps look for programs in bin() only; `scan` replaces the agent scan.
    std::unique_ptr<TestViewModel> make(std::vector<AgentProfile> agents, ZervaViewModel::AgentScanner scan = {}) {
        ZervaViewModel::Options options;
        options.scanAgents = std::move(scan);
        auto t = std::make_unique<TestViewModel>(std::move(options));
        ZervaViewModel::SetupSeams seams;
        // The folder is captured by value. A program counts as found only if it is there and
        // executable, so an npm or ollama installed on the machine is never used, and a test can
        // leave a tool out to see it missing.
        seams.findProgram = [dir = bin()](std::string_view name) -> std::optional<std::string> {
            const std::filesystem::path path = dir / std::string(name);
            if (::access(path.c_str(), X_OK) == 0) return path.string();
            return std::nullopt;
        };
        seams.copyText = [this](const QString& text) { copied.append(text); };
        seams.links = links;
        // Every path asked about is recorded, found or not. An app opens only if the test listed
        // it as installed.
        seams.openApp = [this](const QString& path) {
            probedApps.append(path);
            return installedApps.contains(path);
        };
        // Removes the pause after starting Ollama, so the scan follows without the two seconds
        // mentioned in the status text.
        seams.ollamaStartWait = std::chrono::milliseconds(0);
        t->vm->setSetupSeams(std::move(seams));
        // The agents are stored only after the seams are in place. The first becomes the default,
        // and an empty list gives an empty default id instead of reading front() of nothing.
        t->vm->setConfig(t->vm->configStore()->update([&](ZervaConfig& config) {
            config.agents = std::move(agents);
            config.defaultAgentID = config.agents.empty() ? "" : config.agents.front().id;
        }));
        return t;
    }

    // True for a reported end only. A cancelled flow goes back to idle and does not count, so the
    // cancel test cannot wait with this.
    static bool finished(const ZervaViewModel& vm) {
        return vm.serviceFlowState().phase == Flow::Phase::succeeded ||
               vm.serviceFlowState().phase == Flow::Phase::failed;
    }

    // Asks for the agent's install, checks that nothing ran yet, confirms.
    void install(ZervaViewModel& vm, const std::string& agentID, const QString& title = "正在安装…") {
        // The title is passed on unchanged and later heads the running state and the failure log.
        // The ASSERT below returns from the function it is in, which is why this helper returns
        // nothing.
        vm.requestInAppInstall(QString::fromStdString(agentID), title);
        ASSERT_TRUE(vm.pendingInstall().has_value());
        vm.confirmPendingInstall();
    }

    // Shared with the view model through the seams, so a test can read what was opened while the
    // view model still uses it.
    std::shared_ptr<test::RecordingLinkOpener> links = std::make_shared<test::RecordingLinkOpener>();
    QStringList copied, probedApps, installedApps;
};

TEST_F(SetupFlows, ASilentSuccessEnablesTheKindsRescansAndReports) {
    script("npm", "exit 0");
    int scans = 0;
    // The scan returns the agents as it received them and counts its runs. The enabled switch
    // checked below therefore comes from the flow and not from the scan.
    auto t = make({agent("opencode", AgentKind::opencode)},
                  [&scans](const std::vector<AgentProfile>& agents, const std::vector<std::string>& folders, bool) {
                      ++scans;
                      return LocalAgentScanResult{agents, folders};
                  });
    ZervaViewModel& vm = *t->vm;
    install(vm, "opencode", "正在安装 OpenCode…");
    // Read straight after the confirmation, before the test waits for anything, so the process has
    // not been reported as ended and the last output line is still empty.
    EXPECT_EQ(vm.serviceFlowState(),
              Flow::running("正在安装 OpenCode…", "Zerva 正在后台自动安装，请保持网络连接，安装完成后会自动重新扫描。", ""));
    ASSERT_TRUE(waitFor([&] { return finished(vm); }));
    EXPECT_EQ(vm.serviceFlowState(), Flow::succeeded("安装完成！Zerva 已自动重新检测该服务。"));
    EXPECT_EQ(vm.setupStatusBanner(), "安装完成！Zerva 已自动重新检测该服务。");
    // Exactly one scan: a successful install must look for the service again, but not twice.
    EXPECT_EQ(scans, 1);
    EXPECT_TRUE(vm.config().agents.front().enabled);
    EXPECT_EQ(vm.activeFlowAgentID(), "opencode");
    ASSERT_FALSE(vm.logs().empty());
    EXPECT_EQ(vm.logs().front().source, "Setup");
    EXPECT_EQ(vm.logs().front().level, PylonLogEntry::Level::success);
}

TEST_F(SetupFlows, AFailureShowsTheLastNonEmptyLineAndLogsItWhole) {
    // Longer than the sheet shows: the state keeps the first 220 characters, while the log gets
    // all 300.
    const std::string longLine(300, 'x');
    struct Case {
        const char* body;
        // What the sheet shows and what the log adds after the title. They differ only for the
        // long line.
        std::string state, log;
    } cases[] = {
        {"exit 1", "操作未完成（退出码 1），请重试。", "操作未完成（退出码 1），请重试。"},
        {"echo 'npm notice'; echo '  E: boom  '; echo; echo '   '; exit 2", "E: boom", "E: boom"},
        {"echo fine; echo 'E: 权限不足' >&2; exit 1", "E: 权限不足", "E: 权限不足"},
        {nullptr, std::string(220, 'x'), longLine},
    };
    // The message is the last line that is not blank, without its outer spaces: "  E: boom  "
    // followed by two blank lines gives "E: boom". Error output counts like normal output. With no
    // output at all the exit code is named instead.
    for (const Case& c : cases) {
        // A null body selects the long-line script, which has to be put together at run time.
        script("npm", c.body ? c.body : "printf '" + longLine + "\\n'; exit 3");
        // A new view model for each case, so the state, the banner and the log of one failure
        // cannot pass for those of the next.
        auto t = make({agent("opencode", AgentKind::opencode)});
        ZervaViewModel& vm = *t->vm;
        const QString bannerBefore = vm.setupStatusBanner();
        install(vm, "opencode", "正在安装 OpenCode…");
        ASSERT_TRUE(waitFor([&] { return finished(vm); }));
        EXPECT_EQ(vm.serviceFlowState(), Flow::failed(QString::fromStdString(c.state))) << c.state;
        ASSERT_FALSE(vm.logs().empty());
        EXPECT_EQ(vm.logs().front().message, "正在安装 OpenCode… 未完成：" + c.log);
        EXPECT_EQ(vm.logs().front().level, PylonLogEntry::Level::warning);
        // A failure belongs to the flow's state and the log. The banner reports successes and must
        // stay as it was.
        EXPECT_EQ(vm.setupStatusBanner(), bannerBefore);
        EXPECT_FALSE(vm.config().agents.front().enabled);
    }
}

TEST_F(SetupFlows, CancelStopsTheWholeGroupAndTheLateExitChangesNothing) {
    // Both the installer and its helper ignore SIGTERM; the helper still runs when the cancel comes.
    const std::filesystem::path helperPid = file("helper.pid");
    // An ignored signal stays ignored in child processes and across exec, so sleep ignores SIGTERM
    // too and only SIGKILL ends it. exec also keeps the process id, so the number written by the
    // inner shell is the one sleep runs under.
    script("npm", "trap '' TERM\n"
                  "sh -c 'echo $$ > " + helperPid.string() + "; exec sleep 60' &\n"
                  "echo downloading\n"
                  "wait\n");
    auto t = make({agent("opencode", AgentKind::opencode)});
    ZervaViewModel& vm = *t->vm;
    install(vm, "opencode");
    // Cancelling before the helper exists would prove nothing about the group, so the test first
    // waits for its process id.
    ASSERT_TRUE(waitFor([&] { return !readFile(helperPid).empty(); }));
    const pid_t helper = std::stoi(readFile(helperPid));
    ASSERT_FALSE(processGone(helper));

    vm.cancelActiveServiceFlow();
    // The state is idle as soon as the call returns, even if the processes need longer to end. The
    // agent's id stays, so the sheet still shows the same service.
    EXPECT_EQ(vm.serviceFlowState(), Flow());
    EXPECT_EQ(vm.activeFlowAgentID(), "opencode");
    EXPECT_FALSE(vm.isServiceFlowProcessRunning());
    EXPECT_TRUE(waitFor([&] { return processGone(helper); }));
    // Let the cancelled flow's end arrive: it must not touch the state.
    QCoreApplication::processEvents();
    // The condition is false on purpose: this just lets 300 ms of events pass, enough for a late
    // exit report to arrive and do harm if it were accepted.
    waitFor([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(vm.serviceFlowState(), Flow());
}

TEST_F(SetupFlows, ASecondFlowReplacesTheFirstWhoseEndIsIgnored) {
    // The first installer answers the stop signal with exit code 9. If its end were taken for the
    // current flow, the sheet would show a failure instead of the model's success.
    script("npm", "trap 'exit 9' TERM\nsleep 60 & wait");
    script("ollama", "echo pulled");
    auto t = make({agent("opencode", AgentKind::opencode), agent("ollama", AgentKind::customAI)});
    ZervaViewModel& vm = *t->vm;
    install(vm, "opencode");
    // Started while the first process is still running. The new flow takes over the sheet at once,
    // as the agent id shows.
    vm.pullOllamaModelInApp("llama3.2", "ollama");
    EXPECT_EQ(vm.activeFlowAgentID(), "ollama");
    ASSERT_TRUE(waitFor([&] { return finished(vm); }));
    EXPECT_EQ(vm.serviceFlowState(),
              Flow::succeeded("模型 llama3.2 下载完成！Ollama 已自动接通，手机端 PYLON 现可离线免费使用。"));
    EXPECT_TRUE(vm.config().agents.back().enabled);
}

// Pipe reads can end anywhere, so a piece of output may stop in the middle of a UTF-8 character.
// Decoding each piece by itself would damage that character.
TEST(SetupFlowOutput, KeepsACharacterSplitAtEveryByte) {
    const std::string line = "错误：磁盘空间不足 ✗";
    // Both ends are included, so an empty first or second piece is covered too. With a split at 1,
    // the first piece holds one byte of a three-byte character and the second piece the other two.
    for (size_t split = 0; split <= line.size(); ++split) {
        SetupFlowOutput output;
        output.append(1, std::string_view(line).substr(0, split));
        output.append(1, std::string_view(line).substr(split));
        EXPECT_EQ(output.lastLine(), QString::fromStdString(line)) << split;
    }
    // The hardest case: no character other than ASCII ever arrives whole. The two line breaks at
    // the end must not make the last line empty.
    SetupFlowOutput bytewise;
    for (char c : line + "\n\n")
        bytewise.append(2, std::string_view(&c, 1));
    EXPECT_EQ(bytewise.lastLine(), QString::fromStdString(line));
}

TEST(SetupFlowOutput, StreamsStartNewLinesAndOnlyTheEndIsKept) {
    SetupFlowOutput output;
    output.append(1, "half a line");
    // A change of stream in the middle of a line starts a new one, so an error message is not
    // glued to unfinished normal output. The carriage return stays in the text but is trimmed from
    // the last line.
    output.append(2, "E: failed\r");
    EXPECT_EQ(output.text(), "half a line\nE: failed\r");
    EXPECT_EQ(output.lastLine(), "E: failed");
    // Twice the limit in one piece must leave exactly kKeep characters, so the bound holds within
    // a single append as well.
    output.append(1, std::string(static_cast<size_t>(SetupFlowOutput::kKeep) * 2, 'y'));
    EXPECT_EQ(output.text().size(), SetupFlowOutput::kKeep);
}

TEST_F(SetupFlows, AFailureLineWrittenOneByteAtATimeArrivesWhole) {
    std::string body;
    // The bytes must be unsigned: a negative char would print as a long octal number. The first
    // byte of the text is 0xE5 and becomes \345, which the shell's printf turns back into that
    // byte.
    for (unsigned char c : std::string("失败：网络中断\n")) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", c);
        // The pauses make it likely that the bytes arrive in separate reads, which takes the split
        // through a real pipe and not just through the output class.
        body += "printf '" + std::string(octal) + "'; sleep 0.01\n";
    }
    script("npm", body + "exit 1");
    auto t = make({agent("opencode", AgentKind::opencode)});
    ZervaViewModel& vm = *t->vm;
    install(vm, "opencode");
    ASSERT_TRUE(waitFor([&] { return finished(vm); }));
    EXPECT_EQ(vm.serviceFlowState(), Flow::failed("失败：网络中断"));
}

TEST_F(SetupFlows, TheChildEnvironmentLacksTheNestingVariables) {
    const std::filesystem::path dump = file("env.txt");
    // The fake installer writes down the environment it was given, which is the one a real
    // installer would see.
    script("npm", "env > " + dump.string());
    ::setenv("CLAUDECODE", "1", 1);
    ::setenv("CLAUDE_CODE_ENTRYPOINT", "cli", 1);
    auto t = make({agent("opencode", AgentKind::opencode)});
    install(*t->vm, "opencode");
    // The result is kept until the variables are removed. Asserting here could leave the test
    // early and pass them on to the tests that follow.
    const bool done = waitFor([&] { return finished(*t->vm); });
    ::unsetenv("CLAUDECODE");
    ::unsetenv("CLAUDE_CODE_ENTRYPOINT");
    ASSERT_TRUE(done);
    const std::string env = readFile(dump);
    // HOME must be there. Without this check an empty dump, or an environment stripped of
    // everything, would pass the two checks below.
    EXPECT_NE(env.find("HOME="), std::string::npos);
    EXPECT_EQ(env.find("CLAUDECODE="), std::string::npos);
    EXPECT_EQ(env.find("CLAUDE_CODE_ENTRYPOINT="), std::string::npos);
}

// The user agrees to an exact command, so the text shown is compared with what the fake programs
// recorded about themselves, path and arguments included.
TEST_F(SetupFlows, NothingRunsBeforeTheConfirmationAndWhatRunsIsWhatWasShown) {
    const std::filesystem::path ran = file("ran.txt");
    // Each run adds its own path and arguments as one line, so a second or different run would be
    // seen too.
    script("npm", "echo \"$0 $*\" >> " + ran.string());
    auto t = make({agent("opencode", AgentKind::opencode), agent("cursor", AgentKind::cursor)});
    ZervaViewModel& vm = *t->vm;

    vm.requestInAppInstall("opencode", "正在安装 OpenCode…");
    ASSERT_TRUE(vm.pendingInstall().has_value());
    const QString shown = vm.pendingInstall()->command;
    EXPECT_EQ(shown, QString::fromStdString((bin() / "npm").string() + " install -g opencode-ai"));
    EXPECT_EQ(vm.serviceFlowState(), Flow());
    // Gives a process started too early 200 ms to write its line. The file must still be missing,
    // which reads as empty.
    waitFor([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(readFile(ran), "");
    vm.dismissPendingInstall();
    EXPECT_FALSE(vm.pendingInstall().has_value());
    // After a dismissal a confirmation, such as a late second click, must do nothing.
    vm.confirmPendingInstall(); // nothing is pending any more
    EXPECT_EQ(vm.serviceFlowState(), Flow());

    vm.requestInAppInstall("opencode", "正在安装 OpenCode…");
    vm.confirmPendingInstall();
    ASSERT_TRUE(waitFor([&] { return finished(vm); }));
    EXPECT_EQ(QString::fromStdString(readFile(ran)).trimmed(), shown);

    // A vendor script: fetched over https only into a file of its own, then run; both steps as shown.
    script("curl", "echo \"$0 $*\" >> " + ran.string() + "\n"
                   "while [ \"$1\" != -o ]; do shift; done; echo 'echo installed' > \"$2\"");
    // The curl script above skips its arguments up to -o and writes a small script to the path
    // after it. This one records its own call and hands the same arguments to the system shell, so
    // the fetched file really runs.
    script("bash", "echo \"$0 $*\" >> " + ran.string() + "\nexec /bin/sh \"$@\"");
    // Removes the npm line, so the file afterwards holds just the two steps of this install.
    std::filesystem::remove(ran);
    vm.requestInAppInstall("cursor", "正在安装 Cursor…");
    ASSERT_TRUE(vm.pendingInstall().has_value());
    const QString scriptShown = vm.pendingInstall()->command;
    EXPECT_TRUE(scriptShown.startsWith(QString::fromStdString((bin() / "curl").string()) +
                                       " --proto =https --tlsv1.2 -fsSL -o "));
    // Only the fixed parts are compared here, since the folder of the downloaded script is not
    // known to the test.
    EXPECT_TRUE(scriptShown.contains("/install.sh https://cursor.com/install && " +
                                     QString::fromStdString((bin() / "bash").string()) + " "));
    vm.confirmPendingInstall();
    ASSERT_TRUE(waitFor([&] { return finished(vm); }));
    EXPECT_EQ(vm.serviceFlowState().phase, Flow::Phase::succeeded);
    // The two recorded lines, joined by " && ", must equal the text shown, including the folder
    // name that was not checked above. Fetching and running therefore use the same file in the
    // same order.
    EXPECT_EQ(QString::fromStdString(readFile(ran)).trimmed().replace('\n', " && "), scriptShown);
}

TEST_F(SetupFlows, AKindWithoutAnInstallOrItsToolShowsNoConfirmation) {
    auto t = make({agent("windsurf", AgentKind::windsurf), agent("opencode", AgentKind::opencode)});
    ZervaViewModel& vm = *t->vm;
    // A kind without an install recipe leaves the flow idle with no message, while a recipe whose
    // tool is missing names that tool in a failure. In neither case is the user asked to confirm
    // something that cannot run.
    vm.requestInAppInstall("windsurf", "正在安装 Windsurf…");
    EXPECT_FALSE(vm.pendingInstall().has_value());
    EXPECT_EQ(vm.serviceFlowState(), Flow());
    vm.requestInAppInstall("opencode", "正在安装 OpenCode…"); // no npm in bin()
    EXPECT_FALSE(vm.pendingInstall().has_value());
    EXPECT_EQ(vm.serviceFlowState(), Flow::failed("未找到 npm 命令，请先安装后重试。"));
}

TEST_F(SetupFlows, ReCheckWaitsForTheProcessThenReportsWhatIsMissingOrSwitchesOn) {
    const std::filesystem::path release = file("release");
    // The installer waits until the test creates the release file, so the flow stays running for
    // as long as the test needs it.
    script("npm", "while [ ! -e " + release.string() + " ]; do sleep 0.05; done; exit 1");
    // Read by the scan through a reference, so the test can let the login succeed between two
    // checks.
    bool loggedIn = false;
    auto t = make({agent("claude", AgentKind::claudeCode, false, true, "未登录 Claude")},
                  [&loggedIn](const std::vector<AgentProfile>& agents, const std::vector<std::string>& folders, bool) {
                      std::vector<AgentProfile> out = agents;
                      if (loggedIn) out.front().statusNote = "已就绪（claude 2.0）";
                      return LocalAgentScanResult{out, folders};
                  });
    ZervaViewModel& vm = *t->vm;
    install(vm, "claude", "正在安装 Claude Code…");
    bool checked = false;
    // The callback must be called even though the process is still running, or the button that
    // asked would wait for ever. The state stays running, because the installer has not ended yet.
    vm.verifyActiveServiceFlowCompletion([&] { checked = true; });
    ASSERT_TRUE(waitFor([&] { return checked; }));
    EXPECT_EQ(vm.serviceFlowState().phase, Flow::Phase::running);

    // Lets the installer go on to exit with 1. The next check then starts from a finished flow.
    std::ofstream(release) << "1";
    ASSERT_TRUE(waitFor([&] { return finished(vm); }));
    checked = false;
    vm.verifyActiveServiceFlowCompletion([&] { checked = true; });
    ASSERT_TRUE(waitFor([&] { return checked; }));
    // The failure quotes the note from the new scan, so the user reads the current reason and not
    // the installer's earlier failure.
    EXPECT_EQ(vm.serviceFlowState(),
              Flow::failed("尚未检测到 Claude Code 登录完成（当前状态：未登录 Claude），请完成登录后重试。"));

    loggedIn = true;
    checked = false;
    vm.verifyActiveServiceFlowCompletion([&] { checked = true; });
    ASSERT_TRUE(waitFor([&] { return checked; }));
    // The same check now succeeds although the installer had failed: what counts is what the scan
    // finds. It also switches the agent on.
    EXPECT_EQ(vm.serviceFlowState(), Flow::succeeded("Claude Code 已检测就绪并接通！"));
    EXPECT_EQ(vm.setupStatusBanner(), "Claude Code 已检测就绪并接通！");
    EXPECT_TRUE(vm.config().agents.front().enabled);
}

// What a retry does depends on the last step: without one, the agent's id decides between starting
// Ollama and scanning again.
TEST_F(SetupFlows, RetryAsksForTheSameInstallAgainOrStartsOllamaOrRescans) {
    script("npm", "exit 1");
    int scans = 0;
    auto t = make({agent("opencode", AgentKind::opencode), agent("ollama", AgentKind::customAI)},
                  [&scans](const std::vector<AgentProfile>& agents, const std::vector<std::string>& folders, bool) {
                      ++scans;
                      return LocalAgentScanResult{agents, folders};
                  });
    ZervaViewModel& vm = *t->vm;
    // No retry action yet: the agent "ollama" starts Ollama (here without the program), any other rescans.
    vm.retryLastServiceFlow("ollama");
    EXPECT_EQ(vm.serviceFlowState(), Flow::failed("未检测到本机 Ollama，请先点击「下载 Ollama」安装。"));
    vm.retryLastServiceFlow("opencode");
    // One scan in total, which also shows that the Ollama attempt before it did not scan once the
    // program was not found.
    ASSERT_TRUE(waitFor([&] { return scans == 1; }));

    install(vm, "opencode", "正在安装 OpenCode…");
    const QString command = QString::fromStdString((bin() / "npm").string() + " install -g opencode-ai");
    ASSERT_TRUE(waitFor([&] { return finished(vm); }));
    // An install is not simply run again. It goes back to the question, with the same title and
    // command, and needs a new confirmation.
    vm.retryLastServiceFlow("opencode");
    ASSERT_TRUE(vm.pendingInstall().has_value());
    EXPECT_EQ(*vm.pendingInstall(), (ZervaViewModel::PendingInstall{"opencode", "正在安装 OpenCode…", command}));
    // Starting another step drops the question.
    vm.startOllamaInApp("ollama");
    // Otherwise a later confirmation would run an install that the user has already moved away
    // from.
    EXPECT_FALSE(vm.pendingInstall().has_value());
}

TEST_F(SetupFlows, TheInstallTableRunsRegistryPackagesOrHttpsScriptsOnly) {
    // Walks through every kind, so a newly added one is checked against the scanner's table
    // without a change here.
    for (AgentKind kind : kAllAgentKinds) {
        const std::optional<SetupInstallers::Recipe> recipe = SetupInstallers::recipeFor(kind);
        const auto spec = LocalAgentScanner::genericAgentSpec(kind);
        if (spec.binaries.empty()) continue; // not a generic kind
        // The scanner's hint and the recipe table must agree: an install command in one without a
        // recipe in the other would offer a button that does nothing, or hide one that works.
        EXPECT_EQ(recipe.has_value(), spec.installCommand.has_value()) << rawValue(kind);
        if (recipe && !recipe->scriptURL.empty()) {
            EXPECT_TRUE(recipe->scriptURL.starts_with("https://")) << rawValue(kind);
        }
        if (recipe) {
            EXPECT_EQ(recipe->kindsToEnable, std::vector<AgentKind>{kind});
        }
    }
    // Two kinds share one program here, so both must give the same recipe, and installing it
    // switches both on.
    EXPECT_EQ(SetupInstallers::recipeFor(AgentKind::claudeAI), SetupInstallers::recipeFor(AgentKind::claudeCode));
    EXPECT_EQ(SetupInstallers::recipeFor(AgentKind::claudeCode)->kindsToEnable,
              (std::vector<AgentKind>{AgentKind::claudeCode, AgentKind::claudeAI}));
    EXPECT_FALSE(SetupInstallers::recipeFor(AgentKind::windsurf).has_value());
    EXPECT_FALSE(SetupInstallers::recipeFor(AgentKind::pylonNative).has_value());
    // Words with special characters are quoted for a shell. "a b" is put in single quotes. In
    // "it's" the quotes are closed, an escaped quote is added and they are opened again, giving
    // 'it'\''s'. Plain words stay as they are.
    EXPECT_EQ(SetupInstallers::shownCommand("/usr/bin/npm", {"install", "-g", "a b", "it's"}),
              "/usr/bin/npm install -g 'a b' 'it'\\''s'");
}

// The per-kind setup steps.
using SetupSteps = SetupFlows;

// The login itself happens in the user's terminal. This step only copies the command and says what
// to do next.
TEST_F(SetupSteps, TheLoginCommandIsCopiedForTheCommandLoginKindsOnly) {
    struct Case {
        AgentKind kind;
        const char* command; // nullptr: nothing happens
    } cases[] = {{AgentKind::codex, "codex login"},
                 {AgentKind::gpt, "codex login"},
                 {AgentKind::claudeCode, "claude auth login"},
                 {AgentKind::claudeAI, "claude auth login"},
                 {AgentKind::gemini, nullptr},
                 {AgentKind::hermes, nullptr}};
    for (const Case& c : cases) {
        copied.clear();
        auto t = make({agent("a", c.kind, false, true, "未登录")});
        ZervaViewModel& vm = *t->vm;
        const size_t logsBefore = vm.logs().size();
        vm.copyOfficialAuthCommand("a");
        // A kind without a login command must leave no trace: no copy, banner, state, active agent
        // or log entry.
        if (c.command == nullptr) {
            EXPECT_TRUE(copied.isEmpty()) << rawValue(c.kind);
            EXPECT_EQ(vm.setupStatusBanner(), "");
            EXPECT_EQ(vm.serviceFlowState(), Flow());
            EXPECT_EQ(vm.activeFlowAgentID(), "");
            EXPECT_EQ(vm.logs().size(), logsBefore);
            continue;
        }
        const QString text = QStringLiteral("已复制官方登录命令「") + c.command +
                             QStringLiteral("」——请在终端自行完成官方认证后点击「重新检测」。");
        EXPECT_EQ(copied, QStringList{c.command});
        EXPECT_EQ(vm.setupStatusBanner(), text);
        // Success here means that the command was copied. The text sends the user back to check
        // again, since the login is still to be done.
        EXPECT_EQ(vm.serviceFlowState(), Flow::succeeded(text));
        EXPECT_EQ(vm.activeFlowAgentID(), "a");
        EXPECT_EQ(vm.logs().front().message, std::string("已复制官方认证命令：") + c.command);
    }
}

TEST_F(SetupSteps, AGuidedLoginOpensTheFirstInstalledAppOrTheVendorPage) {
    auto t = make({agent("antigravity", AgentKind::antigravity, false, true, "未登录"),
                   agent("gemini", AgentKind::gemini, false, true, "未登录")});
    ZervaViewModel& vm = *t->vm;
    const QStringList apps = SetupInstallers::googleLoginApps();
    // Only the second app of the table is present, so the search has to go on after the first one
    // fails.
    installedApps = {apps.at(1)};
    // The caller's list is not taken as it is: the terminal program put in front is not in the
    // table and must be left out before anything is tried.
    vm.startDesktopAppGuidedLogin("antigravity", QStringList{"/usr/bin/xterm"} + apps,
                                  QString::fromStdString(std::string(SetupInstallers::kGeminiWebPage)),
                                  "等待 Google 登录…", "在桌面应用中完成登录后切回本页即可。", {"antigravity", "gemini"});
    EXPECT_EQ(probedApps, apps); // an app outside the table is never probed
    EXPECT_EQ(vm.serviceFlowState(), Flow::running("等待 Google 登录…", "在桌面应用中完成登录后切回本页即可。"));
    // Both ids from the last argument are switched on, not just the agent whose button was
    // pressed.
    EXPECT_TRUE(vm.config().agents.at(0).enabled);
    EXPECT_TRUE(vm.config().agents.at(1).enabled);
    EXPECT_TRUE(links->opened.isEmpty());

    installedApps.clear();
    // No app is installed any more, so the page would be next, but this address is not a vendor
    // page. Nothing opens, and the state goes from running back to idle.
    vm.startDesktopAppGuidedLogin("gemini", apps, "javascript:alert(1)", "t", "d", {});
    EXPECT_EQ(vm.serviceFlowState(), Flow());
    EXPECT_TRUE(links->opened.isEmpty());
    // A valid https address is not enough either: the page has to be one of the known ones.
    vm.startDesktopAppGuidedLogin("gemini", apps, "https://example.com/", "t", "d", {});
    EXPECT_TRUE(links->opened.isEmpty());

    vm.startDesktopAppGuidedLogin("gemini", apps, QString::fromStdString(std::string(SetupInstallers::kGeminiWebPage)),
                                  "t", "d", {});
    EXPECT_EQ(links->opened, QStringList{QString::fromStdString(std::string(SetupInstallers::kGeminiWebPage))});
    // With the page opened in place of an app, the caller's title and detail are replaced by texts
    // that fit a web page.
    EXPECT_EQ(vm.serviceFlowState(),
              Flow::running("已打开官方页面", "安装并完成官方认证后，回到 Zerva 点击「重新检测」即可。"));
    EXPECT_EQ(vm.activeFlowAgentID(), "gemini");
}

TEST_F(SetupSteps, StartingOllamaReportsTheModelsItFound) {
    std::vector<std::string> models;
    // The scan reports ollama as found with whatever the list holds at that moment, so the test
    // can add models between two starts.
    auto scan = [&models](const std::vector<AgentProfile>& agents, const std::vector<std::string>& folders, bool) {
        std::vector<AgentProfile> out = agents;
        for (AgentProfile& a : out)
            if (a.id == "ollama") {
                a.detected = true;
                a.availableModels = models;
            }
        return LocalAgentScanResult{out, folders};
    };
    // Neither the program nor a server: the hint at once.
    auto t = make({agent("ollama", AgentKind::customAI)}, scan);
    ZervaViewModel& vm = *t->vm;
    vm.startOllamaInApp("ollama");
    EXPECT_EQ(vm.serviceFlowState(), Flow::failed("未检测到本机 Ollama，请先点击「下载 Ollama」安装。"));

    // The program, started detached; it writes its pid, its parent's and its session id.
    const std::filesystem::path facts = file("serve.txt");
    // The script refuses any first argument but "serve". It writes to a second name and renames
    // it, so a reader never sees half the facts. exec keeps the process id, so the number written
    // can be used to end the process.
    script("ollama", "[ \"$1\" = serve ] || exit 2\n"
                     "echo $$ $PPID $(ps -o sid= -p $$) > " + facts.string() + ".part\n"
                     "mv " + facts.string() + ".part " + facts.string() + "\nexec sleep 60");
    vm.startOllamaInApp("ollama");
    EXPECT_EQ(vm.serviceFlowState(),
              Flow::running("正在启动本机 Ollama 服务…", "Zerva 正在后台启动 Ollama 并检测本地已下载模型，请稍候 2 秒。"));
    ASSERT_TRUE(waitFor([&] { return finished(vm); }));
    // With no models yet, the message points to the downloads.
    EXPECT_EQ(vm.serviceFlowState(), Flow::succeeded("Ollama 服务已启动！可在下方点选一个推荐模型一键下载。"));
    EXPECT_EQ(vm.setupStatusBanner(), "Ollama 服务已启动！可在下方点选一个推荐模型一键下载。");
    EXPECT_TRUE(vm.config().agents.front().enabled);
    // The flow can finish before the script has written its facts, as the two do not wait for each
    // other.
    ASSERT_TRUE(waitFor([&] { return !readFile(facts).empty(); }));
    std::istringstream words(readFile(facts));
    // The server must outlive Zerva, so it is no child of this process and has its own session.
    // The test therefore has to end it by its process id.
    pid_t serve = 0, parent = 0, session = 0;
    words >> serve >> parent >> session;
    EXPECT_NE(parent, ::getpid()); // never our child, so never our zombie
    EXPECT_NE(session, ::getsid(0)); // a session of its own
    ::kill(serve, SIGKILL);

    models = {"qwen2.5:7b", "llama3.2"};
    // Without this the wait below would be satisfied by the first run's file, and the new process
    // would be left running.
    std::filesystem::remove(facts);
    vm.startOllamaInApp("ollama");
    ASSERT_TRUE(waitFor([&] { return finished(vm); }));
    // The message now counts the models that the scan returned, 2 here.
    EXPECT_EQ(vm.serviceFlowState(), Flow::succeeded("Ollama 已启动并自动接通（检测到 2 个本地模型）。"));
    ASSERT_TRUE(waitFor([&] { return !readFile(facts).empty(); }));
    std::istringstream again(readFile(facts));
    again >> serve;
    ::kill(serve, SIGKILL);
}

// A retry after a failed download needs neither the model's name nor a confirmation: the last step
// is remembered.
TEST_F(SetupSteps, AModelDownloadWithoutTheProgramFailsAndRetryTriesItAgain) {
    auto t = make({agent("ollama", AgentKind::customAI, false, true)});
    ZervaViewModel& vm = *t->vm;
    vm.pullOllamaModelInApp("qwen2.5:7b", "ollama");
    EXPECT_EQ(vm.activeFlowAgentID(), "ollama");
    // The missing program is reported at once, without a process and so without waiting.
    EXPECT_EQ(vm.serviceFlowState(), Flow::failed("未找到 ollama 命令，请先安装并启动 Ollama。"));

    const std::filesystem::path ran = file("pull.txt");
    script("ollama", "echo \"$*\" > " + ran.string() + "\necho 'pulling manifest'");
    vm.retryLastServiceFlow("ollama");
    ASSERT_TRUE(waitFor([&] { return vm.serviceFlowState().phase == Flow::Phase::succeeded; }));
    // The arguments come from the retry alone, which shows that the model chosen in the failed
    // attempt was kept.
    EXPECT_EQ(readFile(ran), "pull qwen2.5:7b\n");
    EXPECT_EQ(vm.serviceFlowState(),
              Flow::succeeded("模型 qwen2.5:7b 下载完成！Ollama 已自动接通，手机端 PYLON 现可离线免费使用。"));
    EXPECT_TRUE(vm.config().agents.front().enabled);

    // Only the offered models are pulled: a name is never an option or anything else.
    std::filesystem::remove(ran);
    // A name beginning with dashes would be read as an option by the program. It is refused before
    // anything starts, so the earlier success stays on the sheet and the script leaves no new
    // file.
    vm.pullOllamaModelInApp("--insecure", "ollama");
    EXPECT_EQ(vm.serviceFlowState().phase, Flow::Phase::succeeded);
    EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST_F(SetupSteps, OnlyVendorPagesOverHttpsAreOpened) {
    auto t = make({});
    ZervaViewModel& vm = *t->vm;
    // These cover a vendor's host without https, a local file, the app's own scheme, an unknown
    // https host and an empty address. None may reach the link opener.
    for (const char* url : {"http://gemini.google.com/", "file:///etc/passwd", "zerva://auth/callback",
                            "https://evil.example/", ""})
        vm.openVendorPage(url);
    EXPECT_TRUE(links->opened.isEmpty());
    vm.openVendorPage(QString::fromStdString(std::string(SetupInstallers::kOllamaDownloadPage)));
    // The scanner's own download pages are accepted as well, next to the fixed pages of the
    // installer table.
    vm.openVendorPage(QString::fromStdString(LocalAgentScanner::genericAgentSpec(AgentKind::windsurf).downloadURL));
    EXPECT_EQ(links->opened, (QStringList{QString::fromStdString(std::string(SetupInstallers::kOllamaDownloadPage)),
                                          "https://windsurf.com/download"}));
}

} // namespace
} // namespace zerva
