// The second, loopback-only listener for connections bridged from the UDP tunnel.
#include "server/ServerFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zerva::testing {
namespace {

// Connections that each wait in the middle of a request head, so the server keeps counting them.
std::vector<std::unique_ptr<LoopbackClient>> holdConnections(uint16_t port, int count) {
    std::vector<std::unique_ptr<LoopbackClient>> held;
    for (int i = 0; i < count; ++i) {
        held.push_back(std::make_unique<LoopbackClient>(port));
        held.back()->send("GET /held HT");
    }
    return held;
}

using ::testing::StartsWith;

class TunnelListenerTest : public ServerFixture {};

TEST_F(TunnelListenerTest, ConnectionsAreNamedAsTunnelPeersNotLoopback) {
    const uint16_t tunnelPort = server->startTunnelListener();
    ASSERT_NE(tunnelPort, 0);
    {
        LoopbackClient client(tunnelPort);
        client.send("GET /through HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_THAT(client.readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
    }
    {
        LoopbackClient client(port);
        client.send("GET /direct HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_THAT(client.readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
    }
    std::vector<HTTPRequestData> requests = router->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/through");
    EXPECT_EQ(requests[0].remoteHost, std::string(HTTPWebSocketServer::kTunnelRemoteHost));
    EXPECT_EQ(requests[1].remoteHost, "127.0.0.1");
}

TEST_F(TunnelListenerTest, NoPerAddressCap) {
    startServer({.maxConnections = 5, .maxConnectionsPerPeer = 2});
    const uint16_t tunnelPort = server->startTunnelListener();
    ASSERT_NE(tunnelPort, 0);
    std::vector<std::unique_ptr<LoopbackClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<LoopbackClient>(tunnelPort));
        held.back()->send("GET /held HT");
    }
    // Four tunnel connections from 127.0.0.1 are past the per-address cap of two, and none is refused.
    for (auto& client : held) {
        client->send("TP/1.1\r\n\r\n");
        EXPECT_THAT(client->readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
    }
}

TEST_F(TunnelListenerTest, TheTotalCapStillHolds) {
    startServer({.maxConnections = 3, .maxConnectionsPerPeer = 2});
    const uint16_t tunnelPort = server->startTunnelListener();
    ASSERT_NE(tunnelPort, 0);
    const auto held = holdConnections(tunnelPort, 3);
    // A fourth takes the place of the oldest, which never finished its head.
    LoopbackClient fourth(tunnelPort);
    fourth.send("GET /fourth HTTP/1.1\r\n\r\n");
    EXPECT_THAT(fourth.readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
    EXPECT_EQ(held[0]->readUntilClosed(),
              "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(TunnelListenerTest, TunnelConnectionsHaveACapOfTheirOwn) {
    startServer({.maxConnections = 10, .maxConnectionsPerPeer = 2, .maxTunnelConnections = 3});
    const uint16_t tunnelPort = server->startTunnelListener();
    ASSERT_NE(tunnelPort, 0);
    const auto held = holdConnections(tunnelPort, 3);
    LoopbackClient fourth(tunnelPort);
    EXPECT_THAT(fourth.readUntilClosed(), StartsWith("HTTP/1.1 503 Service Unavailable"));
    // A program on this machine is counted apart from the tunnel's connections.
    LoopbackClient local(server->boundPort());
    local.send("GET /direct HTTP/1.1\r\n\r\n");
    EXPECT_THAT(local.readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(TunnelListenerTest, StopClosesTheTunnelListener) {
    const uint16_t tunnelPort = server->startTunnelListener();
    ASSERT_NE(tunnelPort, 0);
    EXPECT_EQ(server->startTunnelListener(), tunnelPort);
    server->stop();
    EXPECT_EQ(server->startTunnelListener(), 0);
    server->start(0);
    const uint16_t again = server->startTunnelListener();
    EXPECT_NE(again, 0);
}

} // namespace
} // namespace zerva::testing
