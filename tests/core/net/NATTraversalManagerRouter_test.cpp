// A router given the manager's status provider and punch handler, over the real server on loopback:
// "/health" carries the manager's status, "/api/p2p/punch" answers once the tunnel knows its endpoint.
#include "NATTraversalManagerFixture.hpp"
#include "core/net/P2PPunchHandler.hpp"
#include "core/router/RouterFixture.hpp"
#include "server/HTTPWebSocketServer.hpp"
#include "server/LoopbackClient.hpp"
#include "support/P2PTunnelPeers.hpp"

using namespace zerva;
using namespace zerva::testing;

namespace {

class NATManagerRouter : public RouterTest, public NATManagerHarness {
protected:
    NATManagerRouter() {
        server = makeHTTPWebSocketServer(router, {2, 4});
        server->start(0);
    }
    ~NATManagerRouter() override {
        server.reset();
        manager.reset();
    }

    void wire() {
        router->setNATStatusProvider(makeNATStatusProvider(manager));
        router->setP2PPunchHandler(makeP2PPunchHandler(manager->p2pServer()));
    }

    // One request on its own connection: the status code and the JSON body.
    std::pair<int, Json> call(const std::string& method, const std::string& target,
                              const std::string& body = "", bool authorised = true) {
        LoopbackClient client(server->boundPort());
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (authorised) request += "Authorization: Bearer " + std::string(RouterTest::kToken) + "\r\n";
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body;
        client.send(request);
        const std::string reply = client.readUntilClosed();
        const size_t split = reply.find("\r\n\r\n");
        if (reply.size() < 12 || split == std::string::npos) return {0, Json()};
        return {std::stoi(reply.substr(9, 3)), loose::parse(reply.substr(split + 4)).value_or(Json())};
    }

    std::unique_ptr<HTTPWebSocketServer> server;
};

const std::string kPunch = R"({"client_ip": "127.0.0.1", "client_port": 40000, "client_nat": "cone",
                              "session_token": "phone-session"})";

} // namespace

TEST_F(NATManagerRouter, HealthCarriesTheManagersStatusAndPunchWaitsForTheEndpoint) {
    options.tunnel.allowLoopbackPunchTargets = true;
    makeManager();
    wire();
    // Idle before the start, as the manager reports it.
    auto [idleCode, idle] = call("GET", "/health");
    ASSERT_EQ(idleCode, 200);
    EXPECT_EQ(idle["nat_traversal"],
              NATTraversalStatus::idle(kPort, NATManagerHarness::clock->now()).jsonDict());
    EXPECT_EQ(idle["endpoints"], Json::array());
    // Without credentials the status stays out.
    EXPECT_FALSE(call("GET", "/health", "", false).second.contains("nat_traversal"));

    manager->start(kPort, "token");
    ASSERT_TRUE(waitForPublished(1));
    auto [code, health] = call("GET", "/health");
    ASSERT_EQ(code, 200);
    EXPECT_EQ(health["nat_traversal"], manager->status().jsonDict());
    EXPECT_EQ(health["nat_traversal"]["method"], "国内打洞探测中…");
    EXPECT_EQ(health["endpoints"], Json::array({"http://192.168.1.20:18787", "http://100.100.1.2:18787"}));

    // No STUN answer yet: the punch service is not ready.
    auto [notReady, refusal] = call("POST", "/api/p2p/punch", kPunch);
    EXPECT_EQ(notReady, 503);
    EXPECT_EQ(refusal, (Json{{"ok", false}, {"error", {{"message", "P2P UDP 打洞服务尚未就绪"}}}}));

    // The tunnel learns its endpoint: the punch answers with it and the key, and /health shows it.
    const P2PEndpointInfo endpoint{"198.51.100.4",     40000, manager->p2pServer()->localUDPPort(), "cone",
                                   "stun.example.net", 12};
    manager->p2pServer()->setEndpointInfo(endpoint);
    ASSERT_TRUE(waitForPublished(2));
    auto [punched, answer] = call("POST", "/api/p2p/punch", kPunch);
    EXPECT_EQ(punched, 200);
    Json expected = endpoint.jsonDict();
    expected["ok"] = true;
    expected["session_token"] = "phone-session";
    expected["p2p_key"] = manager->p2pServer()->p2pKeyBase64();
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(call("GET", "/health").second["nat_traversal"]["p2p"], endpoint.jsonDict());
    EXPECT_EQ(call("POST", "/api/p2p/punch", R"({"client_ip": "127.0.0.1", "client_port": 0})").first, 400);

    // Stopped: idle again, and the punch is refused once more.
    manager->stop();
    EXPECT_EQ(call("GET", "/health").second["nat_traversal"]["method"], "未启动");
    EXPECT_EQ(call("POST", "/api/p2p/punch", kPunch).first, 503);
}

TEST_F(NATManagerRouter, TheManagersUDPTunnelDeliversIntoTheTunnelListenerWithoutTrust) {
    configure([](ZervaConfig& c) {
        c.mcpServerExpose.enabled = true;
        c.mcpServerExpose.requireAuth = false;
        c.allowLANNoAuth = true;
    });
    options.tunnel.allowLoopbackPunchTargets = true;
    makeManager();
    wire();
    manager->setTunnelListenerPort(server->startTunnelListener());
    manager->start(static_cast<int64_t>(server->boundPort()), RouterTest::kToken);
    std::shared_ptr<P2PUDPTunnelServer> tunnel = manager->p2pServer();
    FakePhone phone(P2PPacketCodec::deriveKey(RouterTest::kToken), tunnel->localUDPPort());
    FakeClock tunnelClock;
    ASSERT_TRUE(answerPunch(*tunnel, phone, tunnelClock));
    uint32_t stream = 1;
    auto status = [&](const std::string& target, const std::string& extra = "") {
        auto reply = fetchThroughTunnel(
            phone, stream++, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n", [&] {
                tunnelClock.advance(std::chrono::milliseconds(120));
                tunnel->tick(tunnelClock.now());
            });
        return reply ? reply->substr(0, reply->find("\r\n")) : "<no reply>";
    };
    // Loopback trust would admit /api/mcp and LAN trust the rest; the tunnel gets neither.
    for (const char* target : {"/api/mcp", "/api/chat/sessions", "/api/approvals/pending", "/api/agents"})
        EXPECT_EQ(status(target), "HTTP/1.1 401 Unauthorized") << target;
    EXPECT_EQ(status("/api/mcp", "Authorization: Bearer " + std::string(RouterTest::kToken) + "\r\n"),
              "HTTP/1.1 200 OK");
}
