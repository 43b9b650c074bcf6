/*
 * Checks how the settings map, session and profile become codex command lines, and which events a
 * turn then yields. The first two tests call the driver's static functions directly: options()
 * reduces the settings to a struct, and execArguments() or appServerArguments() renders it. The
 * FakeCodexTest cases run whole turns through a coordinator against a fake binary, which logs its
 * arguments and input under the temporary home for the test to read back afterwards. A profile
 * with workspaces plus the setting worktree=true takes the exec path; other turns take the
 * app-server path, which needs a bridge from the factory.
 */
#include "DriverTestSupport.hpp"
#include "core/adapters/CodexExecDriver.hpp"
#include "core/adapters/DriverSupport.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "platform/Paths.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using E = AgentTurnEvent;
using V = std::vector<std::string>;
using Settings = std::map<std::string, std::string>;

const std::string kFakeCodex = testing::kFixtures + "/fake-codex";

// Workspaces are on by default, so a test selects the exec path through the worktree setting
// alone.
AgentProfile codex(bool workspaces = true, bool autoApprove = false) {
    AgentProfile a("codex", AgentKind::codex);
    a.mode = AgentAdapterMode::codexExec;
    a.supportsWorkspaces = workspaces;
    a.autoApprove = autoApprove;
    a.defaultModel = "";
    a.binaryPath = kFakeCodex;
    return a;
}

// The id has to equal the activeRemoteTargetID that the argument table sets.
RemoteTargetProfile sshTarget() {
    RemoteTargetProfile t;
    t.id = "box";
    t.transport = RemoteTargetProfile::TransportKind::ssh;
    t.sshHost = "box.example";
    return t;
}

// Takes the first list by value, so the shared prefixes stay unchanged from one case to the next.
V plus(V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CodexExecDriverTest, ExecArgumentTable) {
    testing::TempHome home;
    testing::TempDir work;
    std::string cwd = work.path().string();
    PylonSession fresh;
    fresh.cwd = cwd;
    PylonSession resumed = fresh;
    resumed.externalSessionID = "th-9";
    PylonSession macFolder = fresh;
    macFolder.cwd = "/Users/me/project";
    PylonSession gone = fresh;
    gone.cwd = cwd + "/missing";
    AgentProfile a = codex();
    AgentProfile remote = codex();
    remote.remoteTargets = {sshTarget()};
    remote.activeRemoteTargetID = "box";
    // Common prefix of a new local session. It holds --worktree even for cases without that
    // setting, because execArguments() is called directly here and the path choice plays no part.
    const V start = {"exec", "--json", "--skip-git-repo-check", "-C", cwd, "--worktree"};
    const V imgs = {"/i/1.png", "/i/2.png"};
    // Session and agent are references, so the locals above must outlive the table. In each
    // expected list "--" ends the flags and the last "-" makes codex read the prompt from standard
    // input. The resumed case shows most of the rules at once: -C and --worktree disappear,
    // "XHigh" is lowered to "xhigh", and the thread id "th-9" stands between "--" and "-".
    struct Case {
        const char* name;
        const PylonSession& session;
        const AgentProfile& agent;
        Settings settings;
        V images;
        V args;
    } cases[] = {
        {"new local session", fresh, a, {{"worktree", "true"}}, {}, plus(start, {"--", "-"})},
        {"resumed: no folder, no worktree",
         resumed,
         a,
         {{"worktree", "true"}, {"reasoning_effort", "XHigh"}},
         {},
         {"exec", "resume", "--json", "--skip-git-repo-check", "-c", "model_reasoning_effort=\"xhigh\"", "--",
          "th-9", "-"}},
        {"a missing folder becomes home",
         gone,
         a,
         {},
         {},
         {"exec", "--json", "--skip-git-repo-check", "-C", Paths::homeDirectory().string(), "--worktree",
          "--", "-"}},
        {"write sandbox with auto-approve",
         fresh,
         a,
         {{"sandbox", "Workspace-Write"}, {"auto_approve", "true"}},
         {},
         plus(start, {"-s", "workspace-write", "--approve-for-me", "--", "-"})},
        {"full access bypasses",
         fresh,
         a,
         {{"sandbox", "danger-full-access"}},
         {},
         plus(start, {"--dangerously-bypass-approvals-and-sandbox", "--", "-"})},
        {"no sandbox, no auto-approve: nothing",
         fresh,
         a,
         {{"sandbox", "weird"}, {"reasoning_effort", "huge"}},
         {},
         plus(start, {"--", "-"})},
        {"web search on, off, other",
         fresh,
         a,
         {{"web_search", "true"}},
         {},
         plus(start, {"--enable", "web_search_request", "--", "-"})},
        {"web search off",
         fresh,
         a,
         {{"web_search", "false"}},
         {},
         plus(start, {"--disable", "web_search_request", "--", "-"})},
        {"web search other", fresh, a, {{"web_search", "yes"}}, {}, plus(start, {"--", "-"})},
        {"images before the prompt",
         fresh,
         a,
         {},
         imgs,
         plus(start, {"-i", "/i/1.png", "-i", "/i/2.png", "--", "-"})},
        {"remote: the session's folder, no images",
         fresh,
         remote,
         {},
         imgs,
         {"exec", "--json", "--skip-git-repo-check", "-C", cwd, "--worktree", "--", "-"}},
        {"remote: a local user folder is not passed",
         macFolder,
         remote,
         {},
         imgs,
         {"exec", "--json", "--skip-git-repo-check", "--worktree", "--", "-"}},
    };
    for (const auto& c : cases) {
        auto o = CodexExecDriver::options(c.session, c.agent, c.settings);
        EXPECT_EQ(CodexExecDriver::execArguments(c.session, o, c.images), c.args) << c.name;
    }

    // A model set on the session becomes -m, while the word "default" counts as no choice and
    // leaves the model unset, so codex picks its own.
    PylonSession modelled = fresh;
    modelled.model = "gpt-x";
    auto o = CodexExecDriver::options(modelled, a, {});
    EXPECT_EQ(CodexExecDriver::execArguments(modelled, o, {}), plus(start, {"-m", "gpt-x", "--", "-"}));
    modelled.model = "default";
    EXPECT_EQ(CodexExecDriver::options(modelled, a, {}).model, std::nullopt);
}

// The exec path needs both workspace support and worktree spelled exactly "true"; "True" does not
// count, although sandbox and effort names are accepted in mixed case.
TEST(CodexExecDriverTest, PathChoiceAndAppServerArguments) {
    PylonSession s;
    EXPECT_TRUE(CodexExecDriver::options(s, codex(true), {{"worktree", "true"}}).execPath);
    EXPECT_FALSE(CodexExecDriver::options(s, codex(true), {{"worktree", "True"}}).execPath);
    EXPECT_FALSE(CodexExecDriver::options(s, codex(true), {}).execPath);
    EXPECT_FALSE(CodexExecDriver::options(s, codex(false), {{"worktree", "true"}}).execPath);

    const V base = {"app-server", "--listen", "stdio://"};
    // Flags come in a fixed order: effort, sandbox, approval policy, web search. Full access is
    // kept only together with auto_approve; alone it drops to workspace-write, as an unknown or
    // absent sandbox does. Unlike on the exec path, a web_search value such as "yes" disables the
    // search here instead of adding no flag.
    struct Case {
        Settings settings;
        V args;
    } cases[] = {
        // Asking needs a sandbox: without one Codex runs every command unasked.
        {{}, plus(base, {"-c", "sandbox_mode=\"workspace-write\"", "-c", "approval_policy=\"on-request\""})},
        {{{"sandbox", "danger-full-access"}},
         plus(base, {"-c", "sandbox_mode=\"workspace-write\"", "-c", "approval_policy=\"on-request\""})},
        {{{"sandbox", "read-only"}},
         plus(base, {"-c", "sandbox_mode=\"read-only\"", "-c", "approval_policy=\"on-request\""})},
        {{{"auto_approve", "true"}, {"sandbox", "danger-full-access"}, {"reasoning_effort", "high"}},
         plus(base, {"-c", "model_reasoning_effort=\"high\"", "-c", "sandbox_mode=\"danger-full-access\"",
                     "-c", "approval_policy=\"never\""})},
        {{{"sandbox", "unknown"}, {"web_search", "yes"}},
         plus(base, {"-c", "sandbox_mode=\"workspace-write\"", "-c", "approval_policy=\"on-request\"",
                     "--disable", "web_search_request"})},
        {{{"web_search", "true"}},
         plus(base, {"-c", "sandbox_mode=\"workspace-write\"", "-c", "approval_policy=\"on-request\"",
                     "--enable", "web_search_request"})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CodexExecDriver::appServerArguments(CodexExecDriver::options(s, codex(), c.settings)),
                  c.args);

    // Each argument is put in single quotes for the remote shell. A quote inside closes the
    // string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
    EXPECT_EQ(CodexExecDriver::remoteCommand({"exec", "it's"}),
              std::string(DriverSupport::kRemotePathExport) + "codex 'exec' 'it'\\''s'");
}

// Stands in for the app-server bridge: answers the initialize reply with one request and finishes the
// turn when the child's notification comes back.
class FakeBridge final : public CodexAppServerSession {
public:
    explicit FakeBridge(Request r) : request_(std::move(r)) {}
    std::shared_ptr<ProcessStdin> input() override { return input_; }
    // The app-server arguments carry no prompt, so the scenario travels in this first message.
    // "scenario:" is 9 characters long, hence "scenario:crash" gives "crash", and a prompt without
    // the prefix gives "reply". The newline ends the message, as the child is fed one JSON object
    // per line.
    std::string initializeLine() const override {
        std::string prompt = request_.prompt;
        std::string scenario = prompt.find("scenario:") == 0 ? prompt.substr(9) : "reply";
        return dumpCompact(
                   Json{{"id", "pylon-initialize"}, {"method", "initialize"}, {"scenario", scenario}}) +
               "\n";
    }
    // Drives the turn in two steps: the initialize reply triggers turn/start, and turn/completed
    // ends the turn. Other messages are ignored. An id or method that is present must be a string,
    // since value() with a string default throws on another type.
    void receive(const Json& message) override {
        if (message.value("id", "") == "pylon-initialize") {
            (void)input_->write(dumpCompact(Json{{"method", "turn/start"},
                                                 {"prompt", request_.prompt},
                                                 {"cwd", request_.cwd.value_or("-")}}) +
                                "\n");
        } else if (message.value("method", "") == "turn/completed") {
            // The order matters: the events go out before the turn counts as finished, and done_
            // is set before the callback so that a listener calling isDone() from it sees true.
            request_.onEvent(E::textDelta("echo " + message["params"]["echo"]["prompt"].get<std::string>()));
            request_.onEvent(E::completed());
            input_->close();
            done_ = true;
            if (onFinished_) onFinished_();
        }
    }
    bool isDone() const override { return done_; }
    void setOnFinished(std::function<void()> f) override { onFinished_ = std::move(f); }

private:
    Request request_;
    // Shared with whoever calls input(), so the object stays valid for them even after the bridge
    // is gone.
    std::shared_ptr<ProcessStdin> input_ = std::make_shared<ProcessStdin>();
    // Atomic so that isDone() can be asked from another thread while receive() is running.
    std::atomic<bool> done_{false};
    // Empty until setOnFinished() is called, and not guarded by a lock. A turn that ends before
    // that notifies nobody, which leaves isDone() as the only sign.
    std::function<void()> onFinished_;
};

// Each test gets its own home and work folder, so logs never mix between tests, but several run()
// calls inside one test share the same log path.
class FakeCodexTest : public ::testing::Test {
protected:
    // Replaces only the codexExec driver, to hand it the test's bridge factory; other modes get
    // the regular driver. The factory may be empty, which is enough for exec turns.
    std::shared_ptr<AgentExecutionCoordinator> coordinatorWith(CodexAppServerFactory factory) {
        AgentExecutionCoordinator::Dependencies deps;
        deps.makeDriver = [factory](AgentAdapterMode mode) -> std::unique_ptr<AgentDriver> {
            if (mode == AgentAdapterMode::codexExec) return std::make_unique<CodexExecDriver>(factory);
            return makeAgentDriver(mode);
        };
        return AgentExecutionCoordinator::make(deps);
    }
    // Builds a new coordinator per call, so repeated runs with the same session id "s1" do not see
    // each other's state.
    std::vector<E> run(const AgentProfile& agent, const std::string& prompt, Settings options = {},
                       CodexAppServerFactory factory = {}) {
        PylonSession s;
        s.id = "s1";
        s.cwd = work_.path().string();
        auto coordinator = coordinatorWith(std::move(factory));
        return testing::runTurn(*coordinator, s, agent, prompt, {}, {}, std::move(options));
    }
    std::filesystem::path log() const { return home_.path() / "fake-codex.log"; }

    testing::TempHome home_;
    testing::TempDir work_;
};

TEST_F(FakeCodexTest, ExecTurnStreamsTextReasoningToolsAndUsage) {
    // The value "x" for web_search is neither true nor false, which keeps both web-search flags
    // out of the arguments checked below.
    auto events =
        run(codex(), "scenario:reply", {{"worktree", "true"}, {"sandbox", "read-only"}, {"web_search", "x"}});
    // The completed text is the three text deltas joined: "Hello", " world" and "\n\nDone.";
    // reasoning and tool output are not part of it.
    EXPECT_EQ(events,
              (std::vector<E>{E::externalSessionID("th-fake-1"), E::textDelta("Hello"),
                              E::textDelta(" world"), E::reasoningDelta("Checked\nfiles"),
                              E::toolStart("c1", "ls"), E::toolComplete("c1", "ls", "a.txt\n"),
                              E::textDelta("\n\nDone."), E(E::Usage{85, 5, std::nullopt, std::nullopt}),
                              E::completed("Hello world\n\nDone.")}));
    auto argv = testing::loggedArgv(log());
    ASSERT_EQ(argv.size(), 1u);
    // The prompt is read from standard input: it is in no argument.
    EXPECT_EQ(argv[0], (V{"exec", "--json", "--skip-git-repo-check", "-C", work_.path().string(),
                          "--worktree", "-s", "read-only", "--", "-"}));
    // "scenario:reply" is 9 + 5 = 14 bytes, so a count of 14 also shows that nothing was added to
    // the prompt.
    bool fromStdin = false;
    for (const auto& e : testing::readJsonLines(log()))
        fromStdin = fromStdin || (e.contains("prompt_from_stdin") && e["prompt_bytes"] == 14);
    EXPECT_TRUE(fromStdin);
}

TEST_F(FakeCodexTest, AnExecPromptTooLongForOneArgumentGoesOnStandardInput) {
    std::string prompt = "scenario:reply ";
    // Grows the prompt to at least 307200 bytes, well above the 128 KiB that Linux allows for a
    // single argument. The space after "reply" keeps the scenario word apart from the filler.
    while (prompt.size() < 300 * 1024)
        prompt += "more of a long prompt " + std::to_string(prompt.size()) + "\n";
    auto events = run(codex(), prompt, {{"worktree", "true"}, {"sandbox", "read-only"}});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), E::completed("Hello world\n\nDone."));
    auto argv = testing::loggedArgv(log());
    ASSERT_EQ(argv.size(), 1u);
    EXPECT_EQ(argv[0].back(), "-");
    bool whole = false;
    for (const auto& e : testing::readJsonLines(log()))
        whole = whole || (e.contains("prompt_bytes") && e["prompt_bytes"] == prompt.size());
    EXPECT_TRUE(whole) << "the agent did not read the whole prompt";
}

TEST_F(FakeCodexTest, ExecFailureTexts) {
    Settings exec = {{"worktree", "true"}, {"sandbox", "read-only"}};
    struct Case {
        const char* prompt;
        // An error event from the stream can yield more than one failure, and no completion
        // follows. A crash with a message reports that message, a silent one falls back to the
        // exit code, and a clean exit without output still completes the turn.
        std::vector<E> events;
    } cases[] = {
        {"scenario:error", {E::failed("stream disconnected"), E::failed("second")}},
        {"scenario:crash", {E::failed("codex: config.toml is invalid")}},
        {"scenario:silentcrash", {E::failed("Codex 退出码 4")}},
        {"scenario:quiet", {E::completed()}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(codex(), c.prompt, exec), c.events) << c.prompt;

    AgentProfile missing = codex();
    missing.binaryPath = work_.path().string() + "/no-codex";
    EXPECT_EQ(run(missing, "p", exec),
              std::vector<E>{E::failed("找不到 codex 可执行文件：" + missing.binaryPath)});

    // Nothing configured and nothing on PATH: the text names what was searched where.
    missing.binaryPath.clear();
    // Points PATH at the empty work folder. The expected text must be computed after this line,
    // because enrichedEnvironment() may list more folders than PATH itself and the message quotes
    // that full list.
    testing::ScopedEnv path("PATH", work_.path().string());
    const std::string searched = LocalAgentEnvironment::enrichedEnvironment()["PATH"];
    EXPECT_NE(searched.find(work_.path().string()), std::string::npos);
    EXPECT_EQ(run(missing, "p", exec),
              std::vector<E>{E::failed("找不到 codex 可执行文件：codex（已搜索 PATH：" + searched + "）")});
}

TEST_F(FakeCodexTest, AppServerTurnGoesThroughTheSession) {
    auto factory = [](CodexAppServerSession::Request r) {
        return std::make_unique<FakeBridge>(std::move(r));
    };
    // No web_search is given, yet the logged arguments contain --enable: a whole turn fills in a
    // default that a direct options() call with an empty map does not.
    auto events = run(codex(), "hello there", {{"sandbox", "workspace-write"}}, factory);
    EXPECT_EQ(events, (std::vector<E>{E::textDelta("echo hello there"), E::completed()}));
    auto entries = testing::readJsonLines(log());
    // One entry for the arguments, then one for each line the child read: initialize first,
    // turn/start second.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["argv"].get<V>(),
              (V{"app-server", "--listen", "stdio://", "-c", "sandbox_mode=\"workspace-write\"", "-c",
                 "approval_policy=\"on-request\"", "--enable", "web_search_request"}));
    EXPECT_EQ(Json::parse(entries[1]["stdin"].get<std::string>())["method"], "initialize");
    EXPECT_EQ(Json::parse(entries[2]["stdin"].get<std::string>()),
              (Json{{"method", "turn/start"}, {"prompt", "hello there"}, {"cwd", work_.path().string()}}));
}

TEST_F(FakeCodexTest, AppServerEndingEarlyFails) {
    auto factory = [](CodexAppServerSession::Request r) {
        return std::make_unique<FakeBridge>(std::move(r));
    };
    // In both scenarios the child ends before turn/completed, so the bridge never reports done.
    // The child's own message is used if there is one, otherwise the general disconnect text.
    EXPECT_EQ(run(codex(), "scenario:crash", {}, factory),
              std::vector<E>{E::failed("app-server: login required")});
    EXPECT_EQ(run(codex(), "scenario:silent", {}, factory),
              std::vector<E>{E::failed("Codex app-server 在回合结束前断开")});
    // Clears what the two runs above logged, so that the existence check below speaks only for the
    // run without a factory.
    std::filesystem::remove(log());
    // Without a session to hand the conversation to, nothing is started.
    EXPECT_EQ(run(codex(), "p"), std::vector<E>{E::failed("Codex app-server 在回合结束前断开")});
    EXPECT_FALSE(std::filesystem::exists(log()));
}

} // namespace
} // namespace zerva
