/*
 * Runs turns of the ACP adapter against a fake agent program, whose second argument names the
 * scenario to play and which records what it saw in a log of JSON lines. The fixture's run()
 * starts one turn, collects the events handed to the callback and then parses that log, so a test
 * can compare what the caller was told with what the agent received. Tests that need a permission
 * hook or the coordinator skip run() and make the call themselves. The process tests also look at
 * the operating system, to see that the agent and its helper are gone after the turn.
 */
#include "core/adapters/ACPJSONRPCAdapter.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"
#include "support/BuildPaths.hpp"
#include "support/SafetyPolicies.hpp"
#include "support/TempHome.hpp"
#include "support/TurnEventRecorder.hpp"

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace zerva {
namespace {

using namespace std::chrono_literals;
using testing::TempHome;
using E = AgentTurnEvent;

const std::string kFakeAgent = zerva::testing::fixturesDir() + "/fake-acp";

// Both sides of one turn. The log stays empty when the agent never ran, which the cancelled start
// relies on, and the time covers runTurn alone, without the reading of the log.
struct Turn {
    std::vector<E> events;
    std::vector<Json> log; // what the fake agent recorded
    std::chrono::steady_clock::duration took{};
};

class ACPJSONRPCAdapterTest : public ::testing::Test {
protected:
    // Plays one scenario to its end. The events are read without the lock once runTurn has
    // returned, so this helper counts on the adapter making no callback after that point.
    Turn run(const std::string& scenario, const std::string& cwd = "", int64_t timeout = 30,
             ACPJSONRPCAdapter::StartProcess start = nullptr, std::string executable = kFakeAgent) {
        if (!start) start = ACPJSONRPCAdapter::startWith(makePosixProcessLauncher());
        // The name depends on the scenario alone, so two runs of one scenario within a test share
        // a log. A test that does this and looks at the log has to remove it in between.
        std::filesystem::path logFile = home.path() / ("acp-" + scenario + ".jsonl");
        std::mutex mutex;
        Turn turn;
        auto began = std::chrono::steady_clock::now();
        // The prompt holds quotes and a line break on purpose: unless both are escaped in the
        // JSON, the message would break into two lines or fail to parse.
        ACPJSONRPCAdapter::runTurn(executable, {"acp", scenario}, cwd, "say \"hi\"\nplease",
                                   {{"FAKE_ACP_LOG", logFile.string()}, {"FAKE_ACP_EXTRA", "yes"}}, timeout,
                                   start, [&](const E& e) {
                                       // The lock covers events that arrive on a thread other than
                                       // the one that called runTurn.
                                       std::lock_guard lock(mutex);
                                       turn.events.push_back(e);
                                   });
        turn.took = std::chrono::steady_clock::now() - began;
        // There is no file when no agent was started. The empty piece after the last line break is
        // skipped, because Json::parse throws on empty text.
        if (std::filesystem::exists(logFile))
            for (const auto& line : Text::split(testing::readText(logFile), '\n'))
                if (!line.empty()) turn.log.push_back(Json::parse(line));
        return turn;
    }

    // Gives the messages the agent read, in order, and passes over its other records. Each
    // recorded line still has its line break, which must be the last character: for "{}\n" the
    // size is 3 and the break is found at 2. A break inside the message would be found earlier and
    // fail the check.
    static std::vector<Json> requestLines(const Turn& turn) {
        std::vector<Json> out;
        for (const auto& record : turn.log)
            if (record.contains("line")) {
                std::string line = record["line"];
                EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per message";
                out.push_back(Json::parse(line));
            }
        return out;
    }

    // Holds the logs, and is also the folder a turn runs in when its cwd is empty.
    TempHome home;
};

TEST_F(ACPJSONRPCAdapterTest, SendsTheThreeRequestsAndStreamsUpdates) {
    // Set in the test's own process, so a child would inherit it. The null checked in the log
    // below shows that the adapter takes it out of the agent's environment.
    setenv("CLAUDECODE", "1", 1);
    Turn turn = run("stream");
    unsetenv("CLAUDECODE");
    // Asserted before anything else because the next step reads the event at index 5.
    ASSERT_EQ(turn.events.size(), 10u) << ::testing::PrintToString(turn.events);
    // This tool start carries an id made up during the turn. The test checks its form and then
    // puts the same id into the expected list, so all ten events can still be compared exactly.
    auto unnamedTool = turn.events[5].as<E::ToolStart>();
    ASSERT_NE(unnamedTool, nullptr);
    EXPECT_TRUE(Uuid::isValid(unnamedTool->id));
    // The final text is the text deltas joined, "Hel" + "lo" + "!", without the reasoning. The
    // completion of t2 has no start before it and is passed on all the same, under the name
    // "tool".
    EXPECT_EQ(turn.events, (std::vector<E>{
                               E::externalSessionID("sess-1"),
                               E::textDelta("Hel"),
                               E::textDelta("lo"),
                               E::reasoningDelta("thinking"),
                               E::toolStart("t1", "Read file"),
                               E::toolStart(unnamedTool->id, "grep"),
                               E::toolComplete("t1", "Read file", "42"),
                               E::toolComplete("t2", "tool", "failed"),
                               E::textDelta("!"),
                               E::completed("Hello!"),
                           }));

    std::string home = this->home.path().string();
    // The fake does not wait for the answer to its permission request: it may be gone before reading it.
    std::vector<Json> lines = requestLines(turn);
    // A fourth line is the reply to the agent's own permission request. It says "cancelled" since
    // run() supplies no permission hook. Its id 3 echoes the agent's numbering and has nothing to
    // do with the prompt request, which also has id 3.
    if (lines.size() == 4) {
        EXPECT_EQ(lines.back(),
                  Json::parse(R"({"jsonrpc":"2.0","id":3,"result":{"outcome":{"outcome":"cancelled"}}})"));
        lines.pop_back();
    }
    // The ids count up from 1 in the order of the handshake. The prompt comes last because it
    // needs the session id that the agent returned for request 2.
    EXPECT_EQ(
        lines,
        (std::vector<Json>{
            Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
            "protocolVersion":1,"clientInfo":{"name":"Zerva","version":"1.0.0"},
            "clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false}}}})"),
            {{"jsonrpc", "2.0"},
             {"id", 2},
             {"method", "session/new"},
             {"params", {{"cwd", home}, {"mcpServers", Json::array()}}}},
            {{"jsonrpc", "2.0"},
             {"id", 3},
             {"method", "session/prompt"},
             {"params",
              {{"sessionId", "sess-1"}, {"prompt", {{{"type", "text"}, {"text", "say \"hi\"\nplease"}}}}}}},
        }));
    ASSERT_FALSE(turn.log.empty());
    EXPECT_EQ(turn.log[0]["argv"], Json::parse(R"(["acp","stream"])"));
    EXPECT_EQ(turn.log[0]["extra"], "yes");
    EXPECT_TRUE(turn.log[0]["claudecode"].is_null());
    EXPECT_EQ(turn.log[0]["cwd"], home);
}

TEST_F(ACPJSONRPCAdapterTest, NamesTheResolvedFolderAndRunsThereWhenItExists) {
    std::filesystem::create_directories(home.path() / "proj");
    std::string here = std::filesystem::current_path().string();
    // Each case gives the cwd asked for, the folder named in session/new and the folder the
    // process runs in. The last two differ for a missing folder: the agent is still told its name,
    // but the process runs in the test's current directory.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"~/proj", (home.path() / "proj").string(), (home.path() / "proj").string()},
        {"/nonexistent/zerva-folder", "/nonexistent/zerva-folder", here},
    };
    for (const auto& [cwd, named, runsIn] : cases) {
        Turn turn = run("empty-answer", cwd);
        ASSERT_EQ(requestLines(turn).size(), 3u) << cwd;
        EXPECT_EQ(requestLines(turn)[1]["params"]["cwd"], named);
        EXPECT_EQ(turn.log[0]["cwd"], runsIn);
        EXPECT_EQ(turn.events, (std::vector<E>{E::externalSessionID("sess-1"), E::completed()}));
        // Both cases use the same scenario and so the same log. The records of the first have to
        // go before the second run is counted.
        std::filesystem::remove(home.path() / "acp-empty-answer.jsonl");
    }
}

TEST_F(ACPJSONRPCAdapterTest, ErrorRepliesAndExitsEndTheTurnOnce) {
    // Trimmed, this is 3000 + 22 = 3022 bytes, of which the message keeps the last 1200: 1178
    // times x, then the line break, two blanks and "boom: not logged in".
    std::string stderrText = std::string(3000, 'x') + "\n  boom: not logged in  \n";
    const std::string trimmed = Text::trim(stderrText);
    std::string tail = trimmed.substr(trimmed.size() - 1200);
    // A session id in front shows that the failure came after the session was made. An exit counts
    // as a normal end if text had been streamed before it. Without text it is a failure, even with
    // code 0, and the message then carries the end of stderr or, if there is none, the exit code.
    const std::pair<const char*, std::vector<E>> cases[] = {
        {"error-initialize", {E::failed("needs login")}},
        {"error-session", {E::failed("ACP JSON-RPC 错误")}},
        {"error-other-id", {E::failed("stray failure")}},
        {"error-prompt", {E::externalSessionID("sess-1"), E::failed("model overloaded")}},
        // a message that says nothing more than the code's name: the cause is in "data"
        {"error-data",
         {E::externalSessionID("sess-1"), E::failed("Internal error：401 Incorrect API key provided")}},
        {"error-data-object",
         {E::externalSessionID("sess-1"), E::failed("Internal error：429 rate limited")}},
        // an answer written just before the exit is still read
        {"exit-after-answer", {E::externalSessionID("sess-1"), E::textDelta("done"), E::completed("done")}},
        {"exit-with-text",
         {E::externalSessionID("sess-1"), E::textDelta("partial"), E::completed("partial")}},
        {"exit-stderr", {E::failed("ACP 执行失败：" + tail)}},
        {"exit-silent", {E::failed("ACP 进程意外退出（退出码 0）")}},
        {"exit-code", {E::failed("ACP 进程意外退出（退出码 7）")}},
    };
    // Whole lists are compared, so a second terminal event after the first would fail the case.
    for (const auto& [scenario, events] : cases)
        EXPECT_EQ(run(scenario).events, events) << scenario;
}

// An agent still writing the session it answered from is asked to end with its input open.
TEST_F(ACPJSONRPCAdapterTest, TheAgentEndsBeforeItsInputCloses) {
    Turn turn = run("save-on-term");
    EXPECT_EQ(turn.events, (std::vector<E>{E::externalSessionID("sess-1"), E::completed()}));
    // Two records are needed: "saved" alone would not tell whether the input had already been
    // closed by then.
    bool saved = false, closedFirst = false;
    for (const auto& record : turn.log) {
        saved = saved || record.contains("saved");
        closedFirst = closedFirst || record.contains("input_closed_first");
    }
    EXPECT_TRUE(saved);
    EXPECT_FALSE(closedFirst);
}

TEST_F(ACPJSONRPCAdapterTest, APermissionCardShowsTheCommandOrPathOfTheCall) {
    std::mutex mutex;
    std::vector<std::string> summaries;
    std::vector<E> events;
    ACPJSONRPCAdapter::TurnExtras extras;
    // The answer callback is left unnamed and is never called, so the turn has to reach its end
    // with these cards unanswered.
    extras.askPermission = [&](const E::ApprovalRequest& card, ACPJSONRPCAdapter::PermissionAnswer) {
        std::lock_guard lock(mutex);
        summaries.push_back(card.summary);
        return true;
    };
    ACPJSONRPCAdapter::runTurn(
        kFakeAgent, {"acp", "ask-subjects"}, "", "p", {}, 30,
        ACPJSONRPCAdapter::startWith(makePosixProcessLauncher()),
        [&](const E& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        },
        {}, extras);
    // Several paths are joined with a comma and a blank, and a folder note stays in the summary in
    // its brackets.
    EXPECT_EQ(summaries, (std::vector<std::string>{"bash -lc ls -la", "/w/a.txt, /w/b.txt", "/w/c.txt",
                                                   "/w/d.txt", "ls -la [current working directory]"}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), E::completed());
}

TEST_F(ACPJSONRPCAdapterTest, AMissingSessionIdBecomesARandomOne) {
    Turn turn = run("no-session-id");
    ASSERT_EQ(turn.events.size(), 3u);
    auto id = turn.events[0].as<E::ExternalSessionID>();
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(Uuid::isValid(id->id));
    EXPECT_EQ(turn.events[1], E::textDelta(id->id)); // the agent was prompted under that id
}

TEST_F(ACPJSONRPCAdapterTest, NothingStartsWithoutAProgramOrWhenInterrupted) {
    std::filesystem::path plain = home.path() / "not-executable";
    // This file exists but is not made executable, and it is reported with the same message as a
    // missing program.
    testing::writeText(plain, "#!/bin/sh\n");
    std::filesystem::path badInterpreter = home.path() / "bad-interpreter";
    testing::writeText(badInterpreter, "#!/nonexistent/interpreter\n");
    // With the execute bit set the file passes as a program, and the start fails later, at the
    // interpreter that does not exist. That is why a different message is expected, of which only
    // the fixed beginning is compared.
    std::filesystem::permissions(badInterpreter, std::filesystem::perms::owner_all);

    EXPECT_EQ(run("stream", "", 30, nullptr, "").events,
              std::vector<E>{E::failed("找不到 ACP 可执行文件：")});
    EXPECT_EQ(run("stream", "", 30, nullptr, plain.string()).events,
              std::vector<E>{E::failed("找不到 ACP 可执行文件：" + plain.string())});
    Turn broken = run("stream", "", 30, nullptr, badInterpreter.string());
    ASSERT_EQ(broken.events.size(), 1u);
    ASSERT_TRUE(broken.events[0].is<E::Failed>());
    EXPECT_TRUE(Text::startsWith(broken.events[0].as<E::Failed>()->message, "启动 ACP 进程失败："));

    bool asked = false;
    // Takes the place of the process launcher and reports an interrupt instead of a process. The
    // flag proves that the adapter got as far as asking for a start.
    Turn refused = run("stream", "", 30, [&](const ProcessSpec&) {
        asked = true;
        ActiveRun::Launch launch;
        launch.interrupted = true;
        return launch;
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(refused.events, std::vector<E>{E::failed("会话已取消")});
    EXPECT_TRUE(refused.log.empty()); // the agent never ran
}

// Gone, or a zombie that only its new parent can reap.
bool processEnded(int pid) {
    // No entry under /proc means the process is gone: the stream then fails to open and gives
    // empty text.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return true;
    // The line reads "pid (name) state ...", and the name may itself hold parentheses, so the
    // search starts from the end. In "42 (a) b) Z 1" the last one is followed by a blank and then
    // the state Z.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(ACPJSONRPCAdapterTest, AChildIgnoringSigtermIsKilledWithItsGroupAndReaped) {
    Turn turn = run("ignore-term");
    ASSERT_FALSE(turn.events.empty());
    EXPECT_EQ(turn.events.back(), E::completed("Hello!"));
    ASSERT_GE(turn.log.size(), 2u);
    // The first record names the agent's pid and the second that of the helper it started.
    int pid = turn.log[0]["pid"], helper = turn.log[1]["helper"];
    EXPECT_TRUE(processEnded(pid));
    // Signal 0 sends nothing and only asks whether the pid exists. It would still succeed for a
    // zombie, so -1 means that the adapter has waited for its child.
    EXPECT_EQ(::kill(pid, 0), -1); // reaped, not a zombie of ours
    // The helper is not a child of this process, so nothing here can wait for it directly. Its end
    // is polled for, at most ten seconds.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!processEnded(helper) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(processEnded(helper)) << "the agent's helper in its process group survived";
}

TEST_F(ACPJSONRPCAdapterTest, TimesOutAfterAtLeastTenSecondsAndIgnoresALateAnswer) {
    // The limit asked for is 3 seconds and the message repeats that number, yet the turn lasts at
    // least ten. A short limit is raised for the waiting but not in the text.
    Turn turn = run("answer-on-term", "", 3);
    EXPECT_EQ(turn.events,
              (std::vector<E>{E::externalSessionID("sess-1"), E::failed("ACP 请求超时（超过 3 秒）")}));
    EXPECT_GE(turn.took, 10s);
    // the fake answered the prompt when it was told to stop; that answer made no second terminal event
    EXPECT_EQ(requestLines(turn).size(), 3u);
    ASSERT_FALSE(turn.log.empty());
    EXPECT_EQ(turn.log.back(), Json::parse(R"({"late":true})"));
}

using Recorder = testing::TurnEventRecorder;

TEST_F(ACPJSONRPCAdapterTest, TheCoordinatorRunsAcpAgentsAndInterruptsThem) {
    auto logFile = home.path() / "coordinated.jsonl";
    AgentProfile agent("my-acp", AgentKind::customAgent);
    agent.mode = AgentAdapterMode::acpJSONRPC;
    agent.binaryPath = kFakeAgent;
    agent.customEnv = std::map<std::string, std::string>{{"FAKE_ACP_LOG", logFile.string()}};
    PylonSession session;
    session.id = "s-acp";
    session.cwd = home.path().string();

    auto coordinator = AgentExecutionCoordinator::make();
    agent.customArgsTemplate = std::vector<std::string>{"acp", "stream"};
    Recorder done;
    // Passed by reference, since the events must land in the recorder that the test reads. The
    // recorder has to outlive the turn.
    coordinator->runTurn(session, agent, "hi", {}, unguardedPolicy(), {}, std::ref(done));
    ASSERT_TRUE(done.waitFor([](const std::vector<E>& e) { return !e.empty() && e.back().isTerminal(); }));
    EXPECT_EQ(done.all().front(), E::externalSessionID("sess-1"));
    EXPECT_EQ(done.all().back(), E::completed("Hello!"));

    agent.customArgsTemplate = std::vector<std::string>{"acp", "hang"};
    Recorder stopped;
    coordinator->runTurn(session, agent, "hi", {}, unguardedPolicy(), {}, std::ref(stopped));
    // The first event shows that the agent is up and has a session, so the interrupt hits a
    // running turn and not one that is still starting.
    ASSERT_TRUE(stopped.waitFor([](const std::vector<E>& e) { return !e.empty(); }));
    coordinator->interrupt(session.id);
    coordinator->shutdown();                                                  // waits for the turn's thread
    EXPECT_EQ(stopped.all(), std::vector<E>{E::externalSessionID("sess-1")}); // nothing after the interrupt
}

} // namespace
} // namespace zerva
