// The tunnel in front of the real router and server: tunnel connections get no loopback or LAN trust, are
// not held to the per-address cap, and the hole-punch route answers once the tunnel has an endpoint.
#include "core/net/P2PPunchHandler.hpp"
#include "core/router/RouterFixture.hpp"
#include "platform/Crypto.hpp"
#include "server/HTTPWebSocketServer.hpp"
#include "server/LoopbackClient.hpp"
#include "support/P2PTunnelPeers.hpp"

using namespace zerva;
using namespace zerva::testing;

namespace {

class P2PTunnelGateway : public RouterTest {
protected:
    P2PTunnelGateway() {
        server = makeHTTPWebSocketServer(router, {2, 4});
        server->start(0);
        tunnelPort = server->startTunnelListener();
        P2PUDPTunnelServer::Options options;
        options.clock = tunnelClock.source();
        options.runTimers = false;
        options.allowLoopbackPunchTargets = true;
        tunnel = std::make_shared<P2PUDPTunnelServer>(kToken, options);
        tunnel->start(tunnelPort, 0);
        router->setP2PPunchHandler(makeP2PPunchHandler(tunnel));
    }
    ~P2PTunnelGateway() override {
        tunnel.reset();
        server.reset();
    }

    // A phone that has answered the gateway's punch, as phones on the tunnel do.
    std::unique_ptr<FakePhone> makePhone() {
        auto phone = std::make_unique<FakePhone>(P2PPacketCodec::deriveKey(kToken), tunnel->localUDPPort());
        EXPECT_TRUE(answerPunch(*tunnel, *phone, tunnelClock));
        return phone;
    }

    // The status line of one request sent through a tunnel stream.
    std::string statusThroughTunnel(FakePhone& phone, uint32_t stream, const std::string& request) {
        auto reply = fetchThroughTunnel(phone, stream, request, [&] {
            tunnelClock.advance(std::chrono::milliseconds(120));
            tunnel->tick(tunnelClock.now());
        });
        if (!reply) return "<no reply>";
        return reply->substr(0, reply->find("\r\n"));
    }
    // The status line of one request on a TCP port of this machine: the gateway's unless given.
    std::string statusDirect(const std::string& request, uint16_t port = 0) {
        LoopbackClient client(port ? port : server->boundPort());
        client.send(request);
        std::string reply = client.readUntilClosed();
        return reply.substr(0, reply.find("\r\n"));
    }

    std::unique_ptr<HTTPWebSocketServer> server;
    uint16_t tunnelPort = 0;
    FakeClock tunnelClock;
    std::shared_ptr<P2PUDPTunnelServer> tunnel;
};

} // namespace

TEST_F(P2PTunnelGateway, TunnelListenerRunsBesideTheGatewayPort) {
    ASSERT_NE(tunnelPort, 0);
    EXPECT_NE(tunnelPort, server->boundPort());
    EXPECT_EQ(server->startTunnelListener(), tunnelPort) << "one listener while it runs";
    server->stop();
    EXPECT_EQ(server->startTunnelListener(), 0) << "only beside a running server";
}

TEST_F(P2PTunnelGateway, TunnelConnectionsGetNoLoopbackTrust) {
    configure([](ZervaConfig& c) {
        c.mcpServerExpose.enabled = true;
        c.mcpServerExpose.requireAuth = false;
    });
    const std::string mcp = "GET /api/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // A program on this machine is admitted without a token...
    EXPECT_EQ(statusDirect(mcp), "HTTP/1.1 200 OK");
    // ...the same bytes from a phone through the tunnel are not.
    std::unique_ptr<FakePhone> phonePtr = makePhone();
    FakePhone& phone = *phonePtr;
    EXPECT_EQ(statusThroughTunnel(phone, 1, mcp), "HTTP/1.1 401 Unauthorized");
    // ...nor from a reverse tunnel program, which connects from this machine to the tunnel listener.
    EXPECT_EQ(statusDirect(mcp, tunnelPort), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(statusThroughTunnel(phone, 2,
                                  "GET /api/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                      std::string(kToken) + "\r\n\r\n"),
              "HTTP/1.1 200 OK");
}

TEST_F(P2PTunnelGateway, TunnelConnectionsGetNoLANTrust) {
    configure([](ZervaConfig& c) { c.allowLANNoAuth = true; });
    std::unique_ptr<FakePhone> phonePtr = makePhone();
    FakePhone& phone = *phonePtr;
    const std::string sessions = "GET /api/chat/sessions HTTP/1.1\r\nHost: 192.168.1.5:18787\r\n";
    EXPECT_EQ(statusThroughTunnel(phone, 1, sessions + "\r\n"), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(statusThroughTunnel(phone, 2, sessions + "Authorization: Bearer " + kToken + "\r\n\r\n"),
              "HTTP/1.1 200 OK");

    // LAN trust is in force for a peer on the LAN...
    EXPECT_EQ(send(request("GET", "/api/chat/sessions", {{"Host", "192.168.1.5:18787"}}, "", "192.168.1.20"))
                  .status,
              200);
    // ...but not for what a reverse tunnel brings to the tunnel listener, whatever headers its service adds.
    for (const char* extra : {"", "CF-Connecting-IP: 192.168.1.20\r\n", "X-Forwarded-For: 192.168.1.20\r\n"})
        EXPECT_EQ(statusDirect(sessions + extra + "\r\n", tunnelPort), "HTTP/1.1 401 Unauthorized") << extra;
    EXPECT_EQ(statusDirect(sessions + "Authorization: Bearer " + kToken + "\r\n\r\n", tunnelPort),
              "HTTP/1.1 200 OK");
}

TEST_F(P2PTunnelGateway, TheTunnelsPublicNameIsAHostTheGatewayAnswersTo) {
    // What a reverse tunnel delivers names its public URL as the Host; without the token the gateway
    // answers to that name once it publishes it, and never to a name it does not.
    const std::string health = "GET /health HTTP/1.1\r\nX-Forwarded-For: 203.0.113.9\r\nHost: ";
    const std::string published = "quiet-fox.trycloudflare.com";
    EXPECT_EQ(statusDirect(health + published + "\r\n\r\n", tunnelPort), "HTTP/1.1 403 Forbidden");
    router->setNATStatusProvider([&] {
        return std::optional(
            ZervaRouter::NATStatusReport{{"http://192.168.1.5:18787", "https://" + published}, {}});
    });
    EXPECT_EQ(statusDirect(health + published + "\r\n\r\n", tunnelPort), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusDirect(health + "Quiet-Fox.TryCloudflare.com:443\r\n\r\n", tunnelPort),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(statusDirect(health + "attacker.test\r\n\r\n", tunnelPort), "HTTP/1.1 403 Forbidden");
    // The token is no page's, so its Host is never judged; a phone on the UDP tunnel names an address.
    EXPECT_EQ(
        statusDirect(health + "attacker.test\r\nAuthorization: Bearer " + kToken + "\r\n\r\n", tunnelPort),
        "HTTP/1.1 200 OK");
    std::unique_ptr<FakePhone> phone = makePhone();
    EXPECT_EQ(statusThroughTunnel(*phone, 1, "GET /health HTTP/1.1\r\nHost: 203.0.113.7:40123\r\n\r\n"),
              "HTTP/1.1 200 OK");
}

TEST_F(P2PTunnelGateway, ManyTunnelStreamsAreNotRefusedAsOneAddress) {
    // 2 phones x 40 streams: 80 connections from 127.0.0.1, past the 64 allowed to one peer address.
    std::vector<std::unique_ptr<FakePhone>> phones;
    for (int i = 0; i < 2; ++i)
        phones.push_back(makePhone());
    constexpr uint32_t kStreams = 40;
    const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (auto& phone : phones)
        for (uint32_t s = 1; s <= kStreams; ++s)
            phone->send(P2PPacketType::data, s, 1, 0, head);
    // Every connection is open (the heads are incomplete) before any finishes.
    ASSERT_TRUE([&] {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (tunnel->stats().streams == 2 * kStreams) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }());
    for (auto& phone : phones)
        for (uint32_t s = 1; s <= kStreams; ++s)
            phone->send(P2PPacketType::data, s, 2, 0, "\r\n");
    for (auto& phone : phones) {
        std::map<uint32_t, std::string> replies;
        std::map<uint32_t, uint32_t> next;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        auto complete = [&] {
            if (replies.size() < kStreams) return false;
            for (const auto& [s, text] : replies)
                if (text.find("\r\n") == std::string::npos) return false;
            return true;
        };
        while (!complete() && std::chrono::steady_clock::now() < deadline) {
            auto packet = phone->receiveType(P2PPacketType::data, 100ms);
            if (!packet) {
                // Our own chunks may have been lost to a full socket buffer: send them again.
                for (uint32_t s = 1; s <= kStreams; ++s) {
                    phone->send(P2PPacketType::data, s, 1, 0, head);
                    phone->send(P2PPacketType::data, s, 2, 0, "\r\n");
                }
                continue;
            }
            uint32_t& expected = next.try_emplace(packet->streamID, 1).first->second;
            if (packet->seq == expected) {
                replies[packet->streamID] += packet->payload;
                ++expected;
            }
            phone->send(P2PPacketType::ack, packet->streamID, 0, expected - 1);
        }
        ASSERT_EQ(replies.size(), kStreams);
        for (const auto& [s, text] : replies)
            EXPECT_EQ(text.substr(0, text.find("\r\n")), "HTTP/1.1 200 OK") << "stream " << s;
    }
}

TEST_F(P2PTunnelGateway, PunchRouteAnswersOnceTheTunnelHasAnEndpoint) {
    std::unique_ptr<FakePhone> phonePtr = makePhone();
    FakePhone& phone = *phonePtr;
    const std::string body = R"({"client_ip":"127.0.0.1","client_port":)" + std::to_string(phone.port()) +
                             R"(,"client_nat":"cone","session_token":"phone-session"})";
    Answer notReady = send(request("POST", "/api/p2p/punch", bearer(), body));
    EXPECT_EQ(notReady.status, 503);
    EXPECT_EQ(notReady.body["error"]["message"], "P2P UDP 打洞服务尚未就绪");
    // The probes went out all the same.
    auto punch = phone.receiveType(P2PPacketType::punch);
    ASSERT_TRUE(punch);
    EXPECT_EQ(punch->payload, "phone-session");

    P2PEndpointInfo info{"203.0.113.9",           50000, tunnel->localUDPPort(), "symmetric",
                         "stun.example.org:3478", 31};
    tunnel->setEndpointInfo(info);
    tunnelClock.advance(std::chrono::seconds(3));
    Answer ready = send(request("POST", "/api/p2p/punch", bearer(), body));
    ASSERT_EQ(ready.status, 200);
    Json expected = info.jsonDict();
    expected["ok"] = true;
    expected["session_token"] = "phone-session";
    expected["p2p_key"] = Crypto::base64Encode(P2PPacketCodec::deriveKey(kToken));
    EXPECT_EQ(ready.body, expected);

    // Without the pairing token the route is closed like every protected one.
    EXPECT_EQ(send(request("POST", "/api/p2p/punch", {}, body, "203.0.113.50")).status, 401);

    // Once the tunnel is gone the route is "not ready" again.
    tunnel.reset();
    EXPECT_EQ(send(request("POST", "/api/p2p/punch", bearer(), body)).status, 503);
}
