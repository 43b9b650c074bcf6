/*
 * Tests the driver that runs the agy command line, first its pure helpers and then whole turns.
 * The helper tests cover the argument list, the answer lines for standard input, the recognition
 * of lost conversations and the prompt that carries old history into a new one. The turn tests run
 * a fake agy through the real coordinator; the prompt picks the scenario, and the fake logs its
 * arguments and the input it receives. A test can therefore check both the events a caller sees
 * and what the child process was given. Answers to approvals and questions are sent from the event
 * callback while the turn is still going on.
 */
#include "DriverTestSupport.hpp"
#include "SshAsLocalShell.hpp"
#include "core/adapters/AntigravityDriver.hpp"
#include "core/adapters/DriverSupport.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "platform/Text.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using E = AgentTurnEvent;
using V = std::vector<std::string>;
using Settings = std::map<std::string, std::string>;

// Stands in for the agent binary. A prompt such as "scenario:reply" selects what it prints and how
// it ends.
const std::string kFakeAgy = testing::kFixtures + "/fake-agy";

// The default model is cleared so that no --model argument appears unless a test asks for one.
AgentProfile agy(bool workspaces = true, bool autoApprove = false) {
    AgentProfile a("agy", AgentKind::antigravity);
    a.mode = AgentAdapterMode::agyStreamJSON;
    a.supportsWorkspaces = workspaces;
    a.autoApprove = autoApprove;
    a.defaultModel = "";
    a.binaryPath = kFakeAgy;
    return a;
}

PylonMessage message(PylonMessage::Role role, std::string content) {
    PylonMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

// The prompt is joined to --print= as one argument and comes last, so "P q" keeps its space
// without quoting.
TEST(AntigravityDriverTest, ArgumentTable) {
    PylonSession s;
    AgentProfile ws = agy(true), chat = agy(false);
    // The agent is held by reference, so ws and chat must outlive the table.
    struct Case {
        const char* name;
        const AgentProfile& agent;
        Settings settings;
        bool autoApprove;
        std::optional<std::string> resume;
        V args;
    } cases[] = {
        {"plain", ws, {}, false, std::nullopt, {"--output-format", "stream-json", "--print=P q"}},
        {"everything",
         ws,
         {{"effort", "HIGH"}, {"mode", "Plan"}, {"sandbox", "true"}},
         true,
         std::string("c1"),
         {"--output-format", "stream-json", "--dangerously-skip-permissions", "--effort", "high", "--mode",
          "plan", "--sandbox", "--conversation", "c1", "--print=P q"}},
        {"ignored values",
         ws,
         {{"effort", "ultra"}, {"mode", "yolo"}, {"sandbox", "TRUE"}},
         false,
         std::string(""),
         {"--output-format", "stream-json", "--print=P q"}},
        {"no mode or sandbox without workspaces",
         chat,
         {{"mode", "plan"}, {"sandbox", "true"}, {"effort", "xhigh"}},
         false,
         std::nullopt,
         {"--output-format", "stream-json", "--effort", "xhigh", "--print=P q"}},
    };
    // Effort and mode are lowercased and checked against known values: "HIGH" becomes "high",
    // while "ultra" and "yolo" are dropped without an error. Sandbox needs the exact text "true",
    // so "TRUE" has no effect. An empty resume id counts as none. Without workspace support, mode
    // and sandbox are left out but effort is kept.
    for (const auto& c : cases)
        EXPECT_EQ(AntigravityDriver::arguments(s, c.agent, c.settings, c.autoApprove, c.resume, "P q"),
                  c.args)
            << c.name;

    AgentProfile m = agy();
    m.defaultModel = "default";
    // "default" means that the agent picks the model itself, so no --model is passed. The three
    // arguments left are --output-format, stream-json and --print=P.
    EXPECT_EQ(AntigravityDriver::arguments(s, m, {}, false, {}, "P").size(), 3u);
    // A model set on the session wins over the profile's default.
    s.model = "gemini-3";
    EXPECT_EQ(AntigravityDriver::arguments(s, m, {}, false, {}, "P"),
              (V{"--output-format", "stream-json", "--model", "gemini-3", "--print=P"}));
}

TEST(AntigravityDriverTest, AnswersAndTrajectoryTexts) {
    EXPECT_EQ(
        Json::parse(AntigravityDriver::approvalAnswerLine("r", true, std::nullopt)),
        Json::parse(R"({"type":"control_response","request_id":"r","approved":true,"decision":"approve"})"));
    // Both spellings of a session-wide approval become the one word that is sent to the agent.
    EXPECT_EQ(Json::parse(AntigravityDriver::approvalAnswerLine("r", true,
                                                                std::string("approve_session")))["decision"],
              "acceptForSession");
    EXPECT_EQ(Json::parse(AntigravityDriver::approvalAnswerLine("r", true,
                                                                std::string("acceptForSession")))["decision"],
              "acceptForSession");
    // A refusal wins over the decision text: a false flag gives "deny" even when the text says
    // approve_session.
    EXPECT_EQ(Json::parse(AntigravityDriver::approvalAnswerLine("r", false,
                                                                std::string("approve_session")))["decision"],
              "deny");
    // A missing free text is sent as an empty string, so the key is present either way.
    EXPECT_EQ(
        Json::parse(AntigravityDriver::questionAnswerLine("q", {"a", "b"}, std::nullopt)),
        Json::parse(R"({"type":"question_response","request_id":"q","selected":["a","b"],"free_text":""})"));
    // Letter case is ignored. The form with an underscore counts only together with "trajectory",
    // so a bare "not_found" from some other failure does not trigger a retry.
    for (const char* yes : {"Trajectory Not Found", "xx conversation not found", "NOT_FOUND: trajectory abc"})
        EXPECT_TRUE(AntigravityDriver::isAgyTrajectoryNotFoundError(yes)) << yes;
    for (const char* no : {"not_found", "trajectory lost", ""})
        EXPECT_FALSE(AntigravityDriver::isAgyTrajectoryNotFoundError(no)) << no;
}

TEST(AntigravityDriverTest, ContinuationPrompt) {
    using R = PylonMessage::Role;
    // Only the prompt itself in the history: the prompt unchanged.
    EXPECT_EQ(AntigravityDriver::buildAgyContinuationPrompt(" hi ", {message(R::user, "hi")}), " hi ");

    // Just "first" and " answer " should survive. Tool output, reasoning, blank messages and
    // replies that begin with the error prefix are left out, and the final "next" is dropped
    // because it is the prompt itself and would otherwise appear twice.
    std::vector<PylonMessage> history = {message(R::user, "first"),
                                         message(R::tool, "tool output"),
                                         message(R::assistant, "出错：boom"),
                                         message(R::assistant, " answer "),
                                         message(R::reasoning, "why"),
                                         message(R::user, "  "),
                                         message(R::user, "next")};
    std::string prompt = AntigravityDriver::buildAgyContinuationPrompt("next", history);
    EXPECT_EQ(
        prompt,
        "[会话无缝续聊上下文] 以下为当前工作区最近对话记录（原桌面会话无法直接复用轨迹 "
        "ID，已自动衔接至新轨迹继续执行）。"
        "请基于这些上下文直接回答用户的最新消息，不要提及或解释轨迹切换：\n\n用户：first\n\n助手：answer"
        "\n\n[用户最新消息]\nnext");

    // Thirteen long replies: entries of 804 characters, the newest seven fit in 6000.
    std::vector<PylonMessage> long_;
    // The first letter marks each reply, from a for the oldest to m for the newest, so the checks
    // below can tell which ones were kept.
    for (int i = 0; i < 13; ++i)
        long_.push_back(message(R::assistant, std::string(1, char('a' + i)) + std::string(999, 'x')));
    std::string folded = AntigravityDriver::buildAgyContinuationPrompt("now", long_);
    size_t entries = 0;
    for (size_t at = folded.find("助手："); at != std::string::npos; at = folded.find("助手：", at + 1))
        ++entries;
    // An entry is the 3-character label, 800 characters of text and the ellipsis, 804 in all.
    // Seven take 5628 and an eighth would make 6432, over the limit. Counting back from m, the
    // seventh is g, so f must be missing. The oldest replies are the ones given up.
    EXPECT_EQ(entries, 7u);
    EXPECT_NE(folded.find("助手：g" + std::string(799, 'x') + "…"), std::string::npos);
    EXPECT_EQ(folded.find("助手：f"), std::string::npos);
}

// Runs turns against the fake agent with a temporary home and working folder for each test. The
// launcher is declared before the coordinator because members are initialised in that order and
// the coordinator is built from it.
class FakeAgyTest : public ::testing::Test {
protected:
    // The session id is fixed to "s1", which the test of pending interactions filters by. An
    // external id asks the driver to resume that conversation. The callback sees events during the
    // turn, so an answer the agent is waiting for has to be given there and not after this
    // returns.
    std::vector<E> run(const AgentProfile& agent, const std::string& prompt,
                       std::function<void(const E&)> react = {}, std::optional<std::string> external = {},
                       std::vector<PylonMessage> history = {}, Settings options = {}) {
        PylonSession s;
        s.id = "s1";
        s.cwd = work_.path().string();
        s.externalSessionID = external;
        return testing::runTurn(*coordinator_, s, agent, prompt, std::move(react), std::move(history),
                                std::move(options));
    }
    // Several runs in one test add to the same log, so a test that counts runs removes the file
    // first.
    std::filesystem::path log() const { return home_.path() / "fake-agy.log"; }
    // The log mixes start entries with received input; entries without a "stdin" key are skipped.
    std::vector<std::string> stdinLines() const {
        std::vector<std::string> out;
        for (const auto& e : testing::readJsonLines(log()))
            if (e.contains("stdin")) out.push_back(e["stdin"]);
        return out;
    }

    testing::TempHome home_;
    testing::TempDir work_;
    std::shared_ptr<testing::SshAsLocalShell> launcher_ = std::make_shared<testing::SshAsLocalShell>();
    std::shared_ptr<AgentExecutionCoordinator> coordinator_ =
        AgentExecutionCoordinator::make({launcher_, nullptr, {}});
};

TEST_F(FakeAgyTest, StreamedTurn) {
    // The conversation id is reported again for later stream lines, so a consumer has to accept
    // repeats of the same id. The text after the tool step starts with a blank line because it
    // belongs to a new step.
    auto events = run(agy(true, true), "scenario:reply");
    EXPECT_EQ(events, (std::vector<E>{
                          E::externalSessionID("conv-new"), E::reasoningDelta("**Planning**\n"),
                          E::reasoningDelta("Look around."), E::externalSessionID("conv-new"),
                          E::textDelta("Hel"), E::externalSessionID("conv-new"), E::textDelta("lo"),
                          E::externalSessionID("conv-new"), E::toolStart("step-2", "bash"),
                          E::externalSessionID("conv-new"), E::toolComplete("step-2", "bash", "ok"),
                          E::externalSessionID("conv-new"), E::textDelta("\n\nDone."),
                          E(E::Usage{11, 7, std::nullopt, std::nullopt}), E::completed("Hello\n\nDone.")}));
    auto argv = testing::loggedArgv(log());
    // One logged start shows that the turn succeeded without a second attempt.
    ASSERT_EQ(argv.size(), 1u);
    EXPECT_EQ(argv[0].front(), "--output-format");
    EXPECT_NE(std::find(argv[0].begin(), argv[0].end(), "--dangerously-skip-permissions"), argv[0].end());
    EXPECT_EQ(argv[0].back(), "--print=scenario:reply");
}

TEST_F(FakeAgyTest, ApprovalAndQuestionAnsweredOnStandardInput) {
    std::vector<PendingInteractionSnapshot> listed;
    // The pending list is read before the approval is resolved, while the interaction is still
    // open. The filter "AGY" finds the agent "agy", so the agent id is matched in any letter case.
    auto events = run(agy(true, false), "scenario:approval", [&](const E& e) {
        if (const auto* a = e.as<E::ApprovalRequest>()) {
            listed = coordinator_->listPendingInteractions(std::string("s1"), std::string("AGY"));
            coordinator_->resolveApproval(a->id, true, std::string("approve_session"));
        }
    });
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "ap-1");
    EXPECT_EQ(listed[0].summary, "rm -rf build");
    // The fake repeats the decision it read, which shows that approve_session reached it as
    // acceptForSession.
    EXPECT_EQ(events.back(), E::completed("decision acceptForSession"));

    // This second turn uses the same coordinator and log, so the log holds the approval answer
    // first and the question answer second.
    events = run(agy(true, false), "scenario:question", [&](const E& e) {
        if (const auto* q = e.as<E::QuestionPrompt>()) {
            EXPECT_TRUE(q->allowMultiple);
            coordinator_->resolveQuestion(q->id, {"red", "blue"}, std::string("and green"));
        }
    });
    EXPECT_EQ(events.back(), E::completed("picked red,blue / and green"));
    // Answered interactions must not stay listed after their turns have ended.
    EXPECT_TRUE(coordinator_->listPendingInteractions().empty());
    auto lines = stdinLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Json::parse(lines[0]),
              Json::parse(R"({"type":"control_response","request_id":"ap-1","approved":true,
                                                     "decision":"acceptForSession"})"));
    EXPECT_EQ(Json::parse(lines[1]), Json::parse(R"({"type":"question_response","request_id":"q-1",
                                                     "selected":["red","blue"],"free_text":"and green"})"));
}

TEST_F(FakeAgyTest, AutoApprovalHasNoInputToAnswerOn) {
    // The question is answered with "red" as before, but under automatic approval that answer
    // reaches neither the agent nor the log.
    auto events = run(agy(true, true), "scenario:question", [&](const E& e) {
        if (const auto* q = e.as<E::QuestionPrompt>())
            coordinator_->resolveQuestion(q->id, {"red"}, std::nullopt);
    });
    EXPECT_EQ(events.back(), E::completed("picked  /")); // the agent saw end of input
    EXPECT_TRUE(stdinLines().empty());
}

TEST_F(FakeAgyTest, LostConversationRetriesOnceWithTheFoldedHistory) {
    using R = PylonMessage::Role;
    // The history ends with the current prompt, which the folded text must show once, as the
    // latest message and not also as an old one.
    std::vector<PylonMessage> history = {message(R::user, "earlier question"),
                                         message(R::assistant, "earlier answer"),
                                         message(R::user, "scenario:lost")};
    auto events = run(agy(true, true), "scenario:lost", {}, std::string("stale-conv"), history);
    // The failed first run leaves no trace here: its error is held back and the caller sees just
    // the events of the second run.
    EXPECT_EQ(events, (std::vector<E>{E::externalSessionID("conv-new"), E::textDelta("fresh answer"),
                                      E::completed("fresh answer")}));
    auto argv = testing::loggedArgv(log());
    ASSERT_EQ(argv.size(), 2u);
    // The first run tries to resume the stale conversation. The second must not name it, or it
    // would fail in the same way, so it carries the folded history in its prompt instead.
    EXPECT_NE(std::find(argv[0].begin(), argv[0].end(), "--conversation"), argv[0].end());
    EXPECT_EQ(std::find(argv[1].begin(), argv[1].end(), "--conversation"), argv[1].end());
    EXPECT_EQ(argv[1].back(),
              "--print=" + AntigravityDriver::buildAgyContinuationPrompt("scenario:lost", history));
    EXPECT_NE(argv[1].back().find(
                  "用户：earlier question\n\n助手：earlier answer\n\n[用户最新消息]\nscenario:lost"),
              std::string::npos);

    // Clearing the log makes the count below start from zero, so 2 means one failed run and one
    // retry.
    std::filesystem::remove(log());
    events = run(agy(true, true), "scenario:loststderr", {}, std::string("stale-conv"));
    EXPECT_EQ(events, (std::vector<E>{E::textDelta("fresh from result"), E::completed("fresh from result")}));
    EXPECT_EQ(testing::loggedArgv(log()).size(), 2u);

    // Without a conversation to resume, the same failure is reported as it is.
    events = run(agy(true, true), "scenario:lost");
    EXPECT_EQ(events.back(), E::completed("fresh answer"));
    events = run(agy(true, true), "scenario:loststderr");
    EXPECT_EQ(events.back(), E::completed("fresh from result"));
}

TEST_F(FakeAgyTest, FailureTexts) {
    struct Case {
        const char* prompt;
        std::vector<E> events;
    } cases[] = {
        {"scenario:failresult", {E::failed("quota exhausted")}},
        {"scenario:crash", {E::failed("agy: fatal")}},
        {"scenario:silentcrash", {E::failed("Antigravity 退出码 6")}},
        {"scenario:quiet", {E::completed()}},
    };
    // The agent's own message is used where there is one. A crash that says nothing falls back to
    // a text with the exit code, here 6, and a quiet end without output counts as a completion
    // without text.
    for (const auto& c : cases)
        EXPECT_EQ(run(agy(true, true), c.prompt), c.events) << c.prompt;
    // A lost conversation on a turn that resumes nothing is an ordinary failure, and there is never a third
    // run.
    std::filesystem::remove(log());
    // An empty external id counts as no conversation, so there is nothing to retry and the log
    // shows one run.
    EXPECT_EQ(run(agy(true, true), "scenario:alwayslost", {}, std::string("")),
              std::vector<E>{E::failed("Trajectory not found: fresh")});
    EXPECT_EQ(testing::loggedArgv(log()).size(), 1u);
    std::filesystem::remove(log());
    // With an id to resume there is one retry. When that fails too, its error is reported and the
    // count stops at 2.
    EXPECT_EQ(run(agy(true, true), "scenario:alwayslost", {}, std::string("old")),
              std::vector<E>{E::failed("Trajectory not found: fresh")});
    EXPECT_EQ(testing::loggedArgv(log()).size(), 2u);

    // A configured path that does not exist fails before anything is started, and the message
    // names that path.
    AgentProfile missing = agy();
    missing.binaryPath = work_.path().string() + "/no-agy";
    EXPECT_EQ(run(missing, "p"), std::vector<E>{E::failed("找不到 agy 可执行文件：" + missing.binaryPath)});

    // Nothing configured and nothing on PATH: the text names what was searched where.
    missing.binaryPath.clear();
    testing::ScopedEnv path("PATH", work_.path().string());
    // The message quotes the enriched PATH, not just the folder set above, so the expected value
    // has to be computed after PATH was changed.
    const std::string searched = LocalAgentEnvironment::enrichedEnvironment()["PATH"];
    EXPECT_EQ(run(missing, "p"),
              std::vector<E>{E::failed("找不到 agy 可执行文件：agy（已搜索 PATH：" + searched + "）")});
}

TEST_F(FakeAgyTest, RemoteTurnQuotesTheCommandAndTheFolder) {
    auto bin = home_.path() / ".local" / "bin";
    std::filesystem::create_directories(bin);
    // The remote command calls agy by its bare name, so the fake is linked under that name in the
    // bin folder of the temporary home.
    std::filesystem::create_symlink(kFakeAgy, bin / "agy");
    // The space and the apostrophe would break a cd command that was not quoted.
    auto folder = work_.path() / "it's here";
    std::filesystem::create_directories(folder);
    RemoteTargetProfile target;
    target.id = "box";
    target.transport = RemoteTargetProfile::TransportKind::ssh;
    target.sshHost = "box.example";
    target.sshPort = 2222;
    // The active target id has to match the id of an entry in the list for the turn to go through
    // ssh.
    AgentProfile remote = agy(true, true);
    remote.binaryPath = "/nowhere/agy"; // not checked for a remote turn
    remote.remoteTargets = {target};
    remote.activeRemoteTargetID = "box";
    PylonSession s;
    s.id = "s1";
    s.cwd = folder.string();
    // The quotes, $(id) and {{cwd}} must arrive as plain text: neither the shell nor any
    // placeholder replacement may touch the prompt.
    std::string prompt = "scenario:reply it's \"$(id)\" {{cwd}}";
    // Calls runTurn directly because run() would set the working folder to the plain temporary
    // one.
    auto events = testing::runTurn(*coordinator_, s, remote, prompt);
    EXPECT_EQ(events.back(), E::completed("Hello\n\nDone."));

    auto ssh = launcher_->sshArguments();
    ASSERT_EQ(ssh.size(), 1u);
    // The last ssh argument is the remote command and is checked separately; everything before it
    // is options and the host.
    EXPECT_EQ(V(ssh[0].begin(), ssh[0].end() - 1),
              (V{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15", "-o",
                 "StrictHostKeyChecking=accept-new", "-p", "2222", "box.example"}));
    // Inside single quotes an apostrophe is written as '\'': close, escaped quote, reopen. If the
    // folder cannot be entered, the command goes to the home folder and still starts agy.
    EXPECT_TRUE(Text::startsWith(ssh[0].back(), std::string(DriverSupport::kRemotePathExport) + "cd '" +
                                                    work_.path().string() +
                                                    "/it'\\''s here' 2>/dev/null || cd \"$HOME\"; agy "));
    auto entries = testing::readJsonLines(log());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["argv"].get<V>().back(), "--print=" + prompt);
    // Both paths are resolved first, since a temporary folder may be reached through a symbolic
    // link and then differ in spelling.
    EXPECT_EQ(std::filesystem::canonical(entries[0]["cwd"].get<std::string>()),
              std::filesystem::canonical(folder));
}

} // namespace
} // namespace zerva
