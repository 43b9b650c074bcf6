// The tunnel server: binding, punching and its bounds, STUN hand-off, peers and keepalives, replays.
#include "P2PTunnelFixture.hpp"
#include "core/net/P2PPunchGuard.hpp"

using namespace zerva;
using namespace zerva::testing;

namespace {

using Ports = std::vector<uint16_t>;

// Exercises the tunnel server over real loopback sockets, with a fake phone sending encoded
// packets and a local stub taking the connections the tunnel opens. In the fixture tests time is a
// fake clock: a test advances it and calls tick, so bursts, rate limits, keepalives and expiry are
// checked at exact moments. Packets travel asynchronously, so a test waits for an acknowledgement,
// a log line or a counter before it relies on their effect. To show that a datagram was ignored,
// some tests send a valid one after it and wait for that answer. The port and guard tests run
// without the fixture.
class P2PUDPTunnelServerTest : public P2PTunnelTest {};

bool isPunchWith(const P2PPacket& packet, const std::string& payload) {
    return packet.type == P2PPacketType::punch && packet.payload == payload;
}

} // namespace

TEST(P2PUDPTunnelPorts, CandidatePortsForConeAndSymmetricNATs) {
    struct Case {
        int64_t port;
        const char* nat;
        Ports expected;
    };
    // Cone, and likewise an unknown type, gives the port and the next two, cut off at 65535.
    // Symmetric alternates one above and one below up to a distance of 8 and skips what lies
    // outside 1024 to 65535: from 1025 only 1024 is left below, so the list goes on upwards to
    // 1033. The type is matched without regard to case, and a starting port of 0 or 70000 gives an
    // empty list.
    const std::vector<Case> cases = {
        {1025, "Symmetric", {1025, 1026, 1024, 1027, 1028, 1029, 1030, 1031, 1032, 1033}},
        {65530,
         "SYMMETRIC",
         {65530, 65531, 65529, 65532, 65528, 65533, 65527, 65534, 65526, 65535, 65525, 65524, 65523, 65522}},
        {40000, "cone", {40000, 40001, 40002}},
        {65534, "cone", {65534, 65535}},
        {65535, "cone", {65535}},
        {65533, "unknown", {65533, 65534, 65535}},
        {0, "cone", {}},
        {70000, "symmetric", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(P2PUDPTunnelServer::punchCandidatePorts(c.port, c.nat), c.expected)
            << c.port << " " << c.nat;
}

TEST(P2PUDPTunnelPorts, BindsNextToTheGatewayPortWithoutSharingIt) {
    // A free port for the tunnel: the one a throw-away socket got.
    uint16_t wanted;
    {
        // The inner scope closes this socket, freeing its port before the tunnel binds it.
        UdpSocket probe;
        wanted = probe.port();
    }
    P2PUDPTunnelServer first("token");
    // The tunnel binds the port after the one it is given, hence the minus one.
    first.start(wanted - 1);
    ASSERT_TRUE(first.isRunning());
    EXPECT_EQ(first.localUDPPort(), wanted);
    // The port is taken: no address reuse lets the second share it, so it falls back to a system port.
    P2PUDPTunnelServer second("token");
    second.start(wanted - 1);
    ASSERT_TRUE(second.isRunning());
    EXPECT_NE(second.localUDPPort(), wanted);
    EXPECT_NE(second.localUDPPort(), 0);
    // And the first one still gets its own datagrams.
    FakePhone phone(P2PPacketCodec::deriveKey("token"), wanted);
    // Both tunnels share the token and so could answer; the sender port below tells which one did.
    phone.send(P2PPacketType::punch, 0, 0, 0, "who");
    auto answer = phone.receiveType(P2PPacketType::punchAck);
    ASSERT_TRUE(answer);
    EXPECT_EQ(phone.lastSenderPort(), wanted);
    first.stop();
    EXPECT_FALSE(first.isRunning());
    EXPECT_EQ(first.localUDPPort(), 0);
}

TEST_F(P2PUDPTunnelServerTest, PunchIsAnsweredToTheSenderWithItsPayload) {
    phone->send(P2PPacketType::punch, 0, 0, 0, "session-token-1");
    auto answer = phone->receiveType(P2PPacketType::punchAck);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, "session-token-1");
    EXPECT_EQ(answer->streamID, 0u);
    EXPECT_EQ(phone->lastSenderPort(), tunnel->localUDPPort());
    EXPECT_TRUE(waitForLog("UDP 直连打洞成功 <-> 127.0.0.1:" + std::to_string(phone->port())));
    // Every punch gets its own answer, the phone's repeated burst bytes included.
    std::string same = phone->packet(P2PPacketType::punch, 0, 0, 0, "again");
    // Two identical datagrams must give two answers, so a punch is not dropped as a repeat the way
    // a replayed open is.
    phone->sendRaw(same);
    phone->sendRaw(same);
    EXPECT_TRUE(phone->receiveType(P2PPacketType::punchAck));
    EXPECT_TRUE(phone->receiveType(P2PPacketType::punchAck));
}

TEST_F(P2PUDPTunnelServerTest, SixBurstsOneHundredEightyMillisecondsApart) {
    EXPECT_FALSE(tunnel->initiatePunch("127.0.0.1", phone->port(), "cone", "burst-token"))
        << "no endpoint record before a STUN answer";
    auto punch = [&](std::chrono::milliseconds window) {
        return phone->receive([](const P2PPacket& p) { return isPunchWith(p, "burst-token"); }, window);
    };
    ASSERT_TRUE(punch(5s)) << "the first burst goes at once";
    EXPECT_TRUE(waitForLog("发起 UDP 并发打洞 -> 127.0.0.1:" + std::to_string(phone->port()) + "（cone）"));
    int bursts = 1;
    // Steps of 60 ms make every third one up to 900 ms a burst: 180, 360, 540, 720 and 900 ms,
    // five after the immediate one. Running on to 1500 ms shows that no seventh follows.
    for (int ms = 60; ms <= 1500; ms += 60) {
        tickAfter(std::chrono::milliseconds(60));
        bool due = ms % 180 == 0 && ms <= 900;
        if (due) {
            EXPECT_TRUE(punch(2s)) << "burst at " << ms << " ms";
            ++bursts;
        } else {
            EXPECT_FALSE(punch(5ms)) << "nothing at " << ms << " ms";
        }
    }
    EXPECT_EQ(bursts, 6);
}

TEST_F(P2PUDPTunnelServerTest, StopSilencesTheRemainingBursts) {
    tunnel->initiatePunch("127.0.0.1", phone->port(), "cone", "cut-short");
    ASSERT_TRUE(phone->receive([](const P2PPacket& p) { return isPunchWith(p, "cut-short"); }));
    tunnel->stop();
    // One second is past the last burst at 900 ms, so all five remaining ones would be due if stop
    // had left them pending.
    tunnel->tick(clock.now() + std::chrono::seconds(1));
    EXPECT_TRUE(phone->nothingOfType(P2PPacketType::punch));
}

TEST_F(P2PUDPTunnelServerTest, PunchTargetsAreBoundedAndRateLimited) {
    // Not a valid port: nothing.
    tunnel->initiatePunch("127.0.0.1", 0, "cone", "p0");
    tunnel->initiatePunch("127.0.0.1", 70000, "cone", "p1");
    EXPECT_TRUE(phone->nothingOfType(P2PPacketType::punch));

    // One punch per address every two seconds.
    tunnel->initiatePunch("127.0.0.1", phone->port(), "cone", "first");
    EXPECT_TRUE(phone->receive([](const P2PPacket& p) { return isPunchWith(p, "first"); }));
    clock.advance(std::chrono::milliseconds(1900));
    tunnel->initiatePunch("127.0.0.1", phone->port(), "cone", "too-soon");
    EXPECT_FALSE(phone->receive([](const P2PPacket& p) { return isPunchWith(p, "too-soon"); }, 200ms));
    // Now exactly 2000 ms after the first punch. The refused attempt at 1900 ms did not restart
    // the interval, or this one would fail too.
    clock.advance(std::chrono::milliseconds(100));
    tunnel->initiatePunch("127.0.0.1", phone->port(), "cone", "later");
    EXPECT_TRUE(phone->receive([](const P2PPacket& p) { return isPunchWith(p, "later"); }));

    // A server with the default policy never punches loopback.
    P2PUDPTunnelServer strict(kToken);
    strict.start(stub->port(), 0);
    strict.initiatePunch("127.0.0.1", phone->port(), "cone", "loopback");
    EXPECT_FALSE(phone->receive([](const P2PPacket& p) { return isPunchWith(p, "loopback"); }, 300ms));
}

TEST(P2PPunchGuard, RefusedTargetRanges) {
    P2PPunchGuard guard;
    // The samples cover first octets 0, 127 and 224 upwards, then strings that are not a four-part
    // IPv4 address, including the empty one.
    for (const char* refused :
         {"0.0.0.0", "0.1.2.3", "127.0.0.1", "127.255.0.9", "224.0.0.1", "239.255.255.250", "240.0.0.1",
          "255.255.255.255", "", "example.com", "::1", "1.2.3"})
        EXPECT_FALSE(guard.isPermittedTarget(refused)) << refused;
    for (const char* permitted : {"1.0.0.1", "8.8.8.8", "100.64.0.1", "192.168.1.20", "223.255.255.254"})
        EXPECT_TRUE(guard.isPermittedTarget(permitted)) << permitted;
    EXPECT_TRUE(P2PPunchGuard(true).isPermittedTarget("127.0.0.1"));

    // Times are passed in, so two seconds need no waiting. The interval is kept per address and
    // counts from the last admitted call: the refusal at 1999 ms does not delay the one at 2 s.
    const auto start = P2PPunchGuard::Clock::now();
    EXPECT_TRUE(guard.admit("8.8.8.8", start));
    EXPECT_FALSE(guard.admit("8.8.8.8", start + std::chrono::milliseconds(1999)));
    EXPECT_TRUE(guard.admit("8.8.4.4", start + std::chrono::milliseconds(1999)));
    EXPECT_TRUE(guard.admit("8.8.8.8", start + std::chrono::seconds(2)));
    EXPECT_FALSE(guard.admit("224.0.0.1", start));
}

TEST_F(P2PUDPTunnelServerTest, STUNAnswersGoToTheirWaiterOnly) {
    std::string transaction = "ABCDEFGHIJKL";
    // The explicit length 8 is needed because the header contains zero bytes, at which a plain
    // string conversion would stop. The 12-byte transaction ID follows and is what picks the
    // waiter.
    std::string answer = std::string("\x01\x01\x00\x00\x21\x12\xA4\x42", 8) + transaction;
    std::mutex mutex;
    std::vector<std::string> delivered;
    // The callback holds references to this test's locals, so the waiter has to be gone before
    // they are; it is removed below.
    tunnel->addSTUNResponseWaiter(transaction, [&](const std::string& datagram) {
        std::lock_guard lock(mutex);
        delivered.push_back(datagram);
    });
    phone->sendRaw(answer);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return delivered.size() == 1;
    }));
    EXPECT_EQ(delivered.at(0), answer);

    // Without a waiter the datagram is dropped: it renews no peer and gets no answer.
    tunnel->removeSTUNResponseWaiter(transaction);
    phone->sendRaw(answer);
    phone->sendRaw(std::string("\x01\x01\x00\x00\x21\x12\xA4\x42", 8) + "unknown-txid");
    // A valid packet after them proves they were read (the socket is drained in order).
    phone->send(P2PPacketType::punch, 0, 0, 0, "marker");
    ASSERT_TRUE(phone->receiveType(P2PPacketType::punchAck));
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(tunnel->stats().activePeers, 1u);
}

TEST_F(P2PUDPTunnelServerTest, KeepalivesGoToLivePeersAndInvalidPacketsDoNotRenewThem) {
    auto runTicks = [&](int count, std::chrono::milliseconds step) {
        for (int i = 0; i < count; ++i)
            tickAfter(step);
    };
    phone->send(P2PPacketType::keepalive, 0);
    ASSERT_TRUE(eventually([&] { return tunnel->stats().activePeers == 1; }));
    // 65 quiet ticks, then the 66th sends keepalives to the peers seen within 60 s.
    runTicks(65, std::chrono::milliseconds(120));
    EXPECT_TRUE(phone->nothingOfType(P2PPacketType::keepalive, 20ms));
    runTicks(1, std::chrono::milliseconds(120));
    EXPECT_TRUE(phone->receiveType(P2PPacketType::keepalive));

    // Datagrams under another key, tampered or too short make no peer of their sender.
    FakePhone wrongKey(P2PPacketCodec::deriveKey("another token"), tunnel->localUDPPort());
    wrongKey.send(P2PPacketType::keepalive, 0);
    std::string tampered = wrongKey.packet(P2PPacketType::keepalive, 0);
    wrongKey.sendRaw(tampered.substr(0, 45));
    // A valid packet read after them (the socket is drained in order) shows they were seen.
    phone->send(P2PPacketType::punch, 0, 0, 0, "marker");
    ASSERT_TRUE(phone->receiveType(P2PPacketType::punchAck));
    EXPECT_EQ(tunnel->stats().activePeers, 1u);
    EXPECT_FALSE(wrongKey.receive(nullptr, 50ms));
}

TEST_F(P2PUDPTunnelServerTest, PeerSilentForSixtySecondsGetsNoMoreKeepalives) {
    phone->send(P2PPacketType::keepalive, 0);
    ASSERT_TRUE(eventually([&] { return tunnel->stats().activePeers == 1; }));
    // Garbage at 30 s renews nothing; the 66th tick comes at 61 s.
    clock.advance(std::chrono::seconds(30));
    std::string tampered = phone->packet(P2PPacketType::keepalive, 0);
    // One changed byte is enough for the packet to be rejected, though address and key are the
    // phone's.
    tampered[10] = 9;
    phone->sendRaw(tampered);
    // These ticks leave the clock at 30 s and only use up the count. The 66th then comes at 30 +
    // 31 = 61 s; had the garbage renewed the phone, it would be 31 s old and still get a
    // keepalive.
    for (int i = 0; i < 65; ++i)
        tunnel->tick(clock.now());
    clock.advance(std::chrono::seconds(31));
    tunnel->tick(clock.now());
    EXPECT_TRUE(phone->nothingOfType(P2PPacketType::keepalive));
    EXPECT_EQ(tunnel->stats().activePeers, 0u);
}

TEST_F(P2PUDPTunnelServerTest, CapturedPacketsReplayedFromAnotherAddressAreDropped) {
    const std::string open = phone->send(P2PPacketType::open, 5);
    ASSERT_TRUE(phone->receiveType(P2PPacketType::ack));
    const std::string data = phone->send(P2PPacketType::data, 5, 1, 0, "GET /a HTTP/1.1\r\n");
    ASSERT_TRUE(phone->receiveType(P2PPacketType::ack));
    ASSERT_TRUE(
        stub->waitFor(0, [](const LocalStub::Connection& c) { return c.received == "GET /a HTTP/1.1\r\n"; }));

    // The same bytes from the phone's own address: a retransmission, acknowledged again.
    phone->sendRaw(data);
    auto again = phone->receiveType(P2PPacketType::ack);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ack, 1u);

    // From another address: dropped without a trace, no second local connection.
    FakePhone attacker(key(), tunnel->localUDPPort());
    // The key is the right one, so the different sender address is all that sets these apart from
    // the phone's own retransmission.
    attacker.sendRaw(open);
    attacker.sendRaw(data);
    EXPECT_FALSE(attacker.receive(nullptr, 300ms));
    EXPECT_EQ(stub->connectionCount(), 1u);
    EXPECT_EQ(tunnel->stats().streams, 1u);
    EXPECT_EQ(tunnel->stats().activePeers, 1u);

    // Once the stream and its tombstone are gone, the phone's own old open is not honoured either.
    phone->send(P2PPacketType::close, 5, 0);
    ASSERT_TRUE(eventually([&] { return tunnel->stats().streams == 0; }));
    // The fake clock passes the tombstone's 45 s, so that record no longer stands in the way of
    // the stream number.
    tickAfter(std::chrono::seconds(46));
    ASSERT_EQ(tunnel->stats().tombstones, 0u);
    phone->sendRaw(open);
    EXPECT_FALSE(phone->receiveType(P2PPacketType::ack, 300ms));
    EXPECT_EQ(stub->connectionCount(), 1u);
}

TEST_F(P2PUDPTunnelServerTest, RestartEndsThePreviousRunsStreams) {
    phone->send(P2PPacketType::open, 1);
    ASSERT_TRUE(phone->receiveType(P2PPacketType::ack));
    ASSERT_TRUE(stub->waitFor(0, [](const LocalStub::Connection&) { return true; }));
    // Calling start on a running tunnel ends the old run first: the stub sees its connection close
    // and the counters return to zero.
    tunnel->start(stub->port(), 0);
    EXPECT_TRUE(stub->waitFor(0, [](const LocalStub::Connection& c) { return c.sawEOF; }));
    P2PUDPTunnelServer::Stats stats = tunnel->stats();
    EXPECT_EQ(stats.streams, 0u);
    EXPECT_EQ(stats.activePeers, 0u);
    EXPECT_TRUE(phone->nothingOfType(P2PPacketType::close)) << "stopping sends nothing";
}

TEST_F(P2PUDPTunnelServerTest, EndpointRecordAndItsCallback) {
    std::vector<std::optional<P2PEndpointInfo>> reported;
    // No lock or waiting is needed because setEndpointInfo calls back before it returns, as the
    // size check right after it relies on.
    tunnel->setOnEndpointUpdated(
        [&](const std::optional<P2PEndpointInfo>& info) { reported.push_back(info); });
    P2PEndpointInfo info{"203.0.113.7", 40001, tunnel->localUDPPort(), "cone", "stun.example.net:3478", 42};
    tunnel->setEndpointInfo(info);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(tunnel->endpointInfo(), info);
    // With a record stored, initiatePunch returns it, where without one it returns nothing.
    EXPECT_EQ(tunnel->initiatePunch("127.0.0.1", phone->port(), "cone", "t"), info);
    EXPECT_EQ(info.jsonDict(), (Json{{"mac_ip", "203.0.113.7"},
                                     {"mac_port", 40001},
                                     {"local_port", tunnel->localUDPPort()},
                                     {"mac_nat", "cone"},
                                     {"stun_server", "stun.example.net:3478"},
                                     {"stun_rtt_ms", 42}}));
    tunnel->stop();
    EXPECT_FALSE(tunnel->endpointInfo());
    EXPECT_EQ(reported.size(), 1u) << "stop does not report";
}
