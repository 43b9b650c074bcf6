/*
 * Runs whole agent turns through Engine::runTurn, with a scripted model in place of the provider
 * and a temporary workspace for the tools. Each test compares what the recorder saw as events with
 * what the next request body told the model. A turn that asks for approval blocks until it is
 * answered, so those tests run it on a second thread, wait for the card, and answer or cancel it
 * from the main thread. The recorder and the request are shared with that thread by reference, so
 * it is joined before they go away.
 */
#include "support/BuildPaths.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/runtime/ScriptedProviderHttp.hpp"
#include "core/runtime/ZervaNativeAgentEngine.hpp"
#include "platform/Text.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "support/TurnEventRecorder.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace zerva {
namespace {

namespace Engine = ZervaNativeAgentEngine;
using E = AgentTurnEvent;
using testing::ScriptedProviderHttp;
using testing::ScriptedStep;

// A step with one tool call, which makes the engine run the tool and ask the model again with its
// result.
ScriptedStep calling(std::string name, std::string arguments, std::string text = "") {
    ScriptedStep s;
    s.text = std::move(text);
    s.calls = {{std::move(name), std::move(arguments)}};
    return s;
}

// A step without tool calls, which ends the turn.
ScriptedStep answering(std::string text) {
    ScriptedStep s;
    s.text = std::move(text);
    return s;
}

PylonMessage message(PylonMessage::Role role, std::string content) {
    PylonMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

class NativeAgentEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // canonical resolves symbolic links in the temporary path, so root is the real location of
        // the workspace.
        root = std::filesystem::canonical(home.path()).string() + "/ws";
        std::filesystem::create_directories(root);
        // With the "1: " that read_file puts in front, the 997 characters make a result of exactly
        // 1000.
        std::ofstream(root + "/long.txt") << std::string(997, 'z');
    }

    Engine::TurnRequest request(std::shared_ptr<ScriptedProviderHttp> http,
                                std::map<std::string, std::string> settings = {}, bool autoApprove = true) {
        Engine::TurnRequest r;
        r.session.id = "s1";
        r.session.cwd = root;
        r.agent = AgentProfile("pylon-agent", AgentKind::pylonNative);
        r.agent.endpointURL = "http://127.0.0.1:9/v1";
        r.agent.runtimeSettings = std::move(settings);
        // Written after the caller's settings are moved in, so the preset is "custom" whatever
        // they contain.
        r.agent.runtimeSettings["provider_preset"] = "custom";
        r.agent.supportsWorkspaces = true;
        r.agent.autoApprove = autoApprove;
        r.prompt = "go";
        // Passed by reference so that the events land in the fixture's recorder and not in a copy.
        r.onEvent = std::ref(events);
        // The scripted client replaces the network, so the endpoint above is never contacted.
        r.seams.http = std::move(http);
        return r;
    }

    // Picks the events of one type in recorded order, as copies.
    template <typename T> std::vector<T> all() {
        std::vector<T> out;
        for (const auto& e : events.all())
            if (auto p = e.as<T>()) out.push_back(*p);
        return out;
    }

    // The tool messages the model received in the `call`-th request.
    static std::vector<std::string> toolMessages(const Json& body) {
        // Every request repeats the conversation so far, so the list grows: the third request
        // holds the results of the first and second calls.
        std::vector<std::string> out;
        for (const auto& m : body["messages"])
            if (m["role"] == "tool") out.push_back(m["content"]);
        return out;
    }

    // Must stay above ceiling, whose initializer reads home.path(); members are built in the order
    // they are declared.
    testing::TempHome home;
    // Keeps git from looking for a repository above the temporary home, so the git tools cannot
    // pick up one that happens to enclose it.
    testing::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", home.path().parent_path().string()};
    std::string root;
    testing::TurnEventRecorder events;
};

// Numbers are clamped to 4 through 32, so "2" and "-3" give 4 and "100" gives 32. A missing or
// unparsable value gives 16, and " 8" counts as unparsable because of its leading space.
TEST(NativeAgentEngineSettings, StepLimitAndEffort) {
    struct Row {
        std::optional<std::string> value;
        int limit;
    } rows[] = {{"2", 4}, {"100", 32}, {"abc", 16}, {" 8", 16}, {std::nullopt, 16}, {"8", 8}, {"-3", 4}};
    for (const auto& row : rows) {
        std::map<std::string, std::string> settings;
        if (row.value) settings["max_steps"] = *row.value;
        EXPECT_EQ(Engine::stepLimit(settings), row.limit) << row.value.value_or("(none)");
    }
    EXPECT_EQ(Engine::reasoningEffort({}), "default");
    EXPECT_EQ(Engine::reasoningEffort({{"reasoning_effort", "low"}}), "low");
    // "effort" wins over "reasoning_effort", and its space is kept here; the request builder trims
    // it later.
    EXPECT_EQ(Engine::reasoningEffort({{"reasoning_effort", "low"}, {"effort", " high"}}), " high");
}

TEST(NativeAgentEngineSettings, ConversationDropsARepeatedPrompt) {
    // The last history entry equals the prompt once trimmed, so it is left out and only the system
    // message and the prompt remain.
    auto messages = Engine::conversation("sys", {message(PylonMessage::Role::user, " go \n")}, "go");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].content, "go");
    messages = Engine::conversation("sys", {message(PylonMessage::Role::user, "earlier")}, "go ");
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].content, "earlier");
    // The prompt itself is sent untrimmed.
    EXPECT_EQ(messages[2].content, "go ");
    EXPECT_EQ(messages[0].role, NativeConversationRole::system);
}

TEST_F(NativeAgentEngine, ToolResultsCutForThePhoneWholeForTheModel) {
    // Three model calls: a read that works, a read whose arguments are an array, and an empty
    // final answer.
    auto http = std::make_shared<ScriptedProviderHttp>(
        std::vector<ScriptedStep>{calling("read_file", R"({"path":"long.txt"})", "读一下"),
                                  calling("read_file", "[1,2]"), answering("")});
    Engine::runTurn(request(http));
    auto completed = all<E::Completed>();
    ASSERT_EQ(completed.size(), 1u);
    // The second and third steps have no text, so the final text falls back to the first step's.
    EXPECT_EQ(completed[0].finalText, "读一下") << "the last non-empty answer";
    auto shown = all<E::ToolComplete>();
    ASSERT_EQ(shown.size(), 2u);
    // The event output is cut to 400 characters: the 3 of the prefix and 397 of the line.
    EXPECT_EQ(shown[0].output, "1: " + std::string(397, 'z'));
    EXPECT_EQ(shown[1].output, "Missing path argument") << "an array is no argument object";
    auto bodies = http->bodies();
    ASSERT_EQ(bodies.size(), 3u);
    // The model gets all 1000 characters of the same result.
    EXPECT_EQ(toolMessages(bodies[1]), std::vector<std::string>{"1: " + std::string(997, 'z')});
    // The number of tools offered when no MCP server is configured.
    EXPECT_EQ(bodies[0]["tools"].size(), 11u);
}

// The request has no coordinator, so nobody could answer a card. The deletion is refused without
// showing one, even though autoApprove is on, and the turn goes on with the refusal as the tool's
// result.
TEST_F(NativeAgentEngine, WithoutARunnerRiskyCallsAreRefused) {
    auto http = std::make_shared<ScriptedProviderHttp>(
        std::vector<ScriptedStep>{calling("delete_file", R"({"path":"long.txt"})"), answering("ok")});
    Engine::runTurn(request(http));
    const std::string refused = "用户拒绝执行此高风险操作：无审批协调器可用，已拦截高风险操作";
    ASSERT_EQ(all<E::ToolComplete>().size(), 1u);
    EXPECT_EQ(all<E::ToolComplete>()[0].output, refused);
    EXPECT_TRUE(all<E::ApprovalRequest>().empty());
    EXPECT_EQ(toolMessages(http->bodies()[1]), std::vector<std::string>{refused});
    EXPECT_TRUE(std::filesystem::exists(root + "/long.txt"));
}

TEST_F(NativeAgentEngine, AProviderFailureAfterToolStepsFailsTheTurn) {
    ScriptedStep broken;
    broken.status = 500;
    auto http = std::make_shared<ScriptedProviderHttp>(
        std::vector<ScriptedStep>{calling("git_status", "{}"), calling("git_diff", "{}"), broken});
    Engine::runTurn(request(http));
    ASSERT_EQ(all<E::Failed>().size(), 1u);
    // The status code must reach the user in the message.
    EXPECT_NE(all<E::Failed>()[0].message.find("500"), std::string::npos) << all<E::Failed>()[0].message;
    EXPECT_TRUE(all<E::Completed>().empty());
    // The third request is the failing one; it is not tried again.
    EXPECT_EQ(http->bodies().size(), 3u);
}

TEST_F(NativeAgentEngine, AToolThatThrowsFailsTheTurnInsteadOfEndingTheProcess) {
    struct ThrowingLauncher final : ProcessLauncher {
        // Throws instead of returning a failed Result, to stand for an error that the tool code
        // does not expect.
        Result<std::shared_ptr<Process>> spawn(const ProcessSpec&) override { throw std::bad_alloc(); }
    };
    auto http = std::make_shared<ScriptedProviderHttp>(
        std::vector<ScriptedStep>{calling("run_shell", R"({"command":"true"})"), answering("never")});
    // autoApprove is on, so the harmless command reaches the launcher without a card.
    auto r = request(http);
    r.seams.launcher = std::make_shared<ThrowingLauncher>();
    Engine::runTurn(r);
    ASSERT_EQ(all<E::Failed>().size(), 1u);
    // The part after the colon is the exception's what() text.
    EXPECT_EQ(all<E::Failed>()[0].message, "内置智能体内部错误：std::bad_alloc");
    EXPECT_TRUE(all<E::Completed>().empty());
    // The failure ends the turn before the model is asked again.
    EXPECT_EQ(http->bodies().size(), 1u);
}

TEST_F(NativeAgentEngine, ApprovalsRefusedWithAndWithoutMessage) {
    auto coordinator = AgentExecutionCoordinator::make();
    auto http = std::make_shared<ScriptedProviderHttp>(
        std::vector<ScriptedStep>{calling("write_file", R"({"path":"a.txt","content":"x"})"),
                                  calling("run_shell", R"({"command":"ls"})"), answering("done")});
    // With autoApprove off, writing a file and running a plain "ls" both need an answer.
    auto r = request(http, {}, false);
    r.coordinator = coordinator;
    std::thread turn([&] { Engine::runTurn(r); });
    // Each pass waits for more cards than were already answered, so the second one needs two in
    // the record and cannot take the first card again.
    for (int answered = 0; answered < 2; ++answered) {
        ASSERT_TRUE(events.waitFor([&](const auto& es) {
            return std::count_if(es.begin(), es.end(),
                                 [](const E& e) { return e.is<E::ApprovalRequest>(); }) > answered;
        }));
        auto card = all<E::ApprovalRequest>()[static_cast<size_t>(answered)];
        // Only the current card is pending, because the turn waits for its answer before the next
        // model call.
        auto pending = coordinator->listPendingInteractions();
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].id, card.id);
        EXPECT_EQ(card.id.rfind("native-appr-", 0), 0u);
        // "native-appr-" has 12 characters and a UUID in text form 36.
        EXPECT_EQ(card.id.size(), 12u + 36u);
        EXPECT_EQ(card.id, Text::lowercase(card.id));
        // The first refusal carries a message, which becomes the reason in the tool result. The
        // second has none, so the engine falls back to the text about the approval mode.
        coordinator->resolveApproval(card.id, false,
                                     answered == 0 ? std::optional<std::string>("换个文件名") : std::nullopt);
    }
    ASSERT_TRUE(events.waitForTerminal());
    turn.join();
    auto shown = all<E::ToolComplete>();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].output, "用户拒绝执行此高风险操作：换个文件名");
    EXPECT_EQ(shown[1].output, "用户拒绝执行此高风险操作：当前会话开启了「需审批」模式");
    EXPECT_EQ(all<E::ApprovalResolved>().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(root + "/a.txt"));
    // A refusal is only a tool result, so the turn still runs to its normal end.
    EXPECT_EQ(all<E::Completed>().size(), 1u);
    coordinator->shutdown();
}

TEST_F(NativeAgentEngine, CancellingDuringAnApprovalRefusesItAndEndsSilently) {
    auto coordinator = AgentExecutionCoordinator::make();
    auto http = std::make_shared<ScriptedProviderHttp>(
        std::vector<ScriptedStep>{calling("delete_file", R"({"path":"long.txt"})"), answering("never")});
    auto r = request(http);
    r.coordinator = coordinator;
    std::stop_source stop;
    r.stop = stop.get_token();
    // The turn blocks on the approval for delete_file, which is asked for although autoApprove is
    // on.
    std::thread turn([&] { Engine::runTurn(r); });
    ASSERT_TRUE(events.waitFor([](const auto& es) {
        return std::any_of(es.begin(), es.end(), [](const E& e) { return e.is<E::ApprovalRequest>(); });
    }));
    // As the runner's interrupt does: the pending entry goes first, then the turn is cancelled.
    coordinator->clearPendingInteractions("s1");
    stop.request_stop();
    // A cancelled turn sends no Completed or Failed event, so the test waits for the thread
    // instead of a terminal event.
    turn.join();
    auto shown = all<E::ToolComplete>();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].output, "用户拒绝执行此高风险操作：任务已取消");
    // The card is still closed with an event, although nobody answered it.
    EXPECT_EQ(all<E::ApprovalResolved>().size(), 1u);
    EXPECT_TRUE(all<E::Completed>().empty());
    EXPECT_TRUE(all<E::Failed>().empty());
    // The refusal is not sent back to the model, so the second step is never used.
    EXPECT_EQ(http->bodies().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(root + "/long.txt"));
    coordinator->shutdown();
}

TEST_F(NativeAgentEngine, MCPToolsAskWhenTheirServerSaysSoAndRunThroughTheClient) {
    ZervaMCPServerConfig fake;
    // The hyphen becomes an underscore in the tool name the model uses, mcp__fake_srv__echo.
    fake.id = "fake-srv";
    fake.name = "Fake";
    fake.enabled = true;
    fake.requiresApproval = true;
    fake.transport = ZervaMCPTransport::stdio;
    fake.command = zerva::testing::fakeMCPServer();
    fake.arguments = {"normal"};
    // Tells the engine which tools the server offers, as name, description and schema.
    fake.cachedTools = {{"echo", "Echoes its arguments", "{}"}};
    // Copies the name and the cached tools too, which is why the system prompt checked below lists
    // "Fake" twice.
    ZervaMCPServerConfig broken = fake;
    broken.id = "broken";
    broken.requiresApproval = false;
    // The command does not exist, so the call fails when the server is started, and without
    // approval nothing stops it earlier.
    broken.command = root + "/no-such-server";
    auto coordinator = AgentExecutionCoordinator::make();
    auto http = std::make_shared<ScriptedProviderHttp>(std::vector<ScriptedStep>{
        calling("mcp__fake_srv__echo", R"({"x":1})"), calling("mcp__broken__echo", "{}"), answering("ok")});
    auto r = request(http);
    r.coordinator = coordinator;
    r.mcpServers = {fake, broken};
    std::thread turn([&] { Engine::runTurn(r); });
    ASSERT_TRUE(events.waitFor([](const auto& es) {
        return std::any_of(es.begin(), es.end(), [](const E& e) { return e.is<E::ApprovalRequest>(); });
    }));
    auto card = all<E::ApprovalRequest>()[0];
    EXPECT_EQ(card.toolName, "echo");
    EXPECT_EQ(card.title, "请求调用 MCP 工具：echo");
    EXPECT_EQ(card.reason, "来自 MCP 服务「Fake」的工具已开启审批保护");
    // The card shows the arguments just as the model wrote them.
    EXPECT_EQ(card.summary, R"({"x":1})");
    coordinator->resolveApproval(card.id, true, std::nullopt);
    ASSERT_TRUE(events.waitForTerminal());
    turn.join();
    auto bodies = http->bodies();
    ASSERT_EQ(bodies.size(), 3u);
    // The fake server echoes its arguments, which shows that the approved call went through the
    // real client.
    EXPECT_EQ(toolMessages(bodies[1]), std::vector<std::string>{R"({"x":1})"});
    auto failed = toolMessages(bodies[2]);
    ASSERT_EQ(failed.size(), 2u);
    // Index 0 is the echo result repeated from the previous request. The failure reaches the model
    // as a tool result and does not end the turn.
    EXPECT_EQ(failed[1].rfind("MCP tool failed: ", 0), 0u) << failed[1];
    EXPECT_EQ(all<E::ApprovalRequest>().size(), 1u) << "the second server asks nothing";
    EXPECT_NE(
        bodies[0]["messages"][0]["content"].get<std::string>().find("已挂载外部 MCP 工具服务：Fake、Fake。"),
        std::string::npos);
    coordinator->shutdown();
}

TEST_F(NativeAgentEngine, StepLimitNotice) {
    // The last step repeats, so this model asks for tools without end and only the limit can stop
    // it.
    auto http = std::make_shared<ScriptedProviderHttp>(
        std::vector<ScriptedStep>{calling("git_status", "{}", "看看"), calling("git_status", "{}")});
    Engine::runTurn(request(http, {{"max_steps", "2"}}));
    // "2" is raised to the minimum of 4, hence four model calls.
    EXPECT_EQ(http->bodies().size(), 4u);
    auto completed = all<E::Completed>();
    ASSERT_EQ(completed.size(), 1u);
    // "看看" is the last non-empty text, from the first step, with the notice added to it.
    EXPECT_EQ(completed[0].finalText, "看看\n\n（已达到单轮最大工具执行步数限制 4 步）");
    // The notice is streamed as well, so a reader of the deltas sees the same ending as finalText.
    EXPECT_EQ(all<E::TextDelta>().back().text, "\n\n（已达到单轮最大工具执行步数限制 4 步）");
}

} // namespace
} // namespace zerva
