// prompt.submit through the real server over a loopback WebSocket, with fake-claude as the agent: a budget
// refusal reaches the phone as "error" with its code, and the next prompt runs the agent once the budget
// allows it.
#include "support/BuildPaths.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/safety/UsageCostTracker.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "server/HTTPWebSocketServer.hpp"
#include "server/LoopbackClient.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using namespace zerva::testing;

namespace {

// Stored in the configuration and sent as the bearer token, so the two always match.
constexpr const char* kToken = "PairTokenPairTokenPairToken1";

class PromptLiveChannel : public ::testing::Test {
protected:
    // The token and the agent are configured before the server starts, so the first connection
    // already finds both. The agent's binary is the fake-claude fixture.
    PromptLiveChannel() {
        configStore->update([](ZervaConfig& c) {
            c.pairingToken = kToken;
            AgentProfile claude("claude-code", AgentKind::claudeCode);
            claude.displayName = "Claude Code";
            claude.enabled = true;
            claude.binaryPath = zerva::testing::fixturesDir() + "/fake-claude";
            claude.mode = AgentAdapterMode::claudeStreamJSON;
            c.agents = {claude};
            c.defaultAgentID = claude.id;
        });
        server = makeHTTPWebSocketServer(router, {2, 4});
        // Port 0 lets the system pick a free port, which openSocket() reads back through
        // boundPort().
        server->start(0);
    }
    // Takes down the users before what they use: the server that feeds the router, then the
    // router, then the coordinator that runs the turns. The home directory, declared first, goes
    // last.
    ~PromptLiveChannel() override {
        server.reset();
        router.reset();
        coordinator.reset();
    }

    // An upgraded socket authorised by the pairing token.
    std::unique_ptr<LoopbackClient> openSocket() {
        auto client = std::make_unique<LoopbackClient>(server->boundPort());
        client->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     "Authorization: Bearer " +
                     std::string(kToken) + "\r\n\r\n");
        // The response head has to be read off before the first frame. A failed upgrade is
        // reported here, but the client is returned all the same.
        auto head = client->readUntil("\r\n\r\n");
        EXPECT_TRUE(head && head->rfind("HTTP/1.1 101", 0) == 0) << head.value_or("<none>");
        return client;
    }
    // Reads messages until an event of `type`; its payload, or null when none came.
    static Json eventOf(LoopbackClient& client, const std::string& type) {
        // Replies and events of other types are read and dropped, so a test must wait for events
        // in the order they arrive. The 20 seconds apply to each frame, not to the whole wait.
        while (auto frame = client.readFrame(std::chrono::seconds(20))) {
            Json message = Json::parse(frame->payload);
            if (message.value("method", "") == "event" && message["params"]["type"] == type)
                return message["params"]["payload"];
        }
        return nullptr;
    }

    TempHome home;
    std::shared_ptr<ConfigStore> configStore = std::make_shared<ConfigStore>(home.dataRoot());
    std::shared_ptr<SessionStore> sessionStore = std::make_shared<SessionStore>(home.dataRoot());
    std::shared_ptr<AgentExecutionCoordinator> coordinator = AgentExecutionCoordinator::make();
    std::shared_ptr<ZervaRouter> router =
        std::make_shared<ZervaRouter>(configStore, sessionStore, coordinator);
    std::unique_ptr<HTTPWebSocketServer> server;
};

TEST_F(PromptLiveChannel, ABudgetRefusalArrivesWithItsCodeAndTheNextPromptRuns) {
    ASSERT_TRUE(server->isRunning());
    PylonSession session = sessionStore->create("claude-code", home.path().string(), "", "", "", false);
    // The limit equals the amount recorded next, which shows that reaching the budget is enough
    // for a refusal: 0.25 spent of 0.25.
    configStore->update([](ZervaConfig& c) { c.safetyPolicy.sessionBudgetUSD = 0.25; });
    // Puts the cost straight into the ledger, so no paid turn has to run first.
    router->usageTracker()->recordUsage({session.id, "claude-code", "Claude Code", "", 0, 0, 0.25},
                                        SafetyPolicy{});
    auto socket = openSocket();
    // Sends a prompt for the same session over the same socket. Only the request ID and the text
    // vary.
    auto submit = [&](int id, const std::string& text) {
        Json request = {{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "prompt.submit"},
                        {"params", {{"session_id", session.id}, {"text", text}}}};
        socket->send(clientFrame(1, request.dump()));
    };
    submit(1, "scenario:reply");
    // The whole payload is compared, so a missing or an additional key fails as well.
    EXPECT_EQ(eventOf(*socket, "error"),
              (Json{{"session_id", session.id},
                    {"message",
                     "当前会话已触及单会话预算上限（$0.25 / $0.25），已熔断保护。请开启新会话或调高限额。"},
                    {"code", "session_budget"}}));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "fake-claude.log")); // the agent never started

    // The 0.25 already spent still counts, but it is now below the limit of 1, so the same session
    // may go on.
    configStore->update([](ZervaConfig& c) { c.safetyPolicy.sessionBudgetUSD = 1; });
    submit(2, "scenario:reply");
    // If the event never comes, the payload is null and the comparison below fails.
    Json completed = eventOf(*socket, "turn.completed");
    EXPECT_EQ(completed["final_text"], "Hello world\n\nDone.");
    auto messages = sessionStore->get(session.id)->messages;
    // Asserted because front() and back() on an empty vector are undefined.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().content, "scenario:reply"); // the refused prompt stays stored
    EXPECT_EQ(messages.back().content, "Hello world\n\nDone.");
}

} // namespace
