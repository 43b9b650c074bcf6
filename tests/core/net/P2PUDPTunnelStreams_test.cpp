// Tunnel streams against a local stub on a fake clock: order, acknowledgements, closes, the send window,
// retransmission, tombstones, idle expiry and bounded memory; and a 1 MB download through a lossy proxy.
#include "P2PTunnelFixture.hpp"

#include <cmath>

using namespace zerva;
using namespace zerva::testing;

namespace {

class P2PUDPTunnelStreamsTest : public P2PTunnelTest {
protected:
    std::optional<P2PPacket> ackOf(uint32_t stream) {
        return phone->receive(
            [stream](const P2PPacket& p) { return p.type == P2PPacketType::ack && p.streamID == stream; });
    }
    bool received(size_t connection, const std::string& bytes) {
        return stub->waitFor(connection, [&](const LocalStub::Connection& c) { return c.received == bytes; });
    }
};

std::string patternBytes(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

} // namespace

TEST_F(P2PUDPTunnelStreamsTest, OpenIsAcknowledgedAndConnectsOnce) {
    phone->send(P2PPacketType::open, 9);
    auto ack = ackOf(9);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->seq, 0u);
    EXPECT_EQ(ack->ack, 0u);
    ASSERT_TRUE(stub->waitFor(0, [](const LocalStub::Connection&) { return true; }));
    phone->send(P2PPacketType::open, 9);
    ASSERT_TRUE(ackOf(9));
    EXPECT_EQ(tunnel->stats().streams, 1u);
    EXPECT_EQ(stub->connectionCount(), 1u);
}

TEST_F(P2PUDPTunnelStreamsTest, DataWithoutOpenOpensTheStream) {
    phone->send(P2PPacketType::data, 4, 1, 0, "hello");
    auto ack = ackOf(4);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->ack, 1u);
    EXPECT_TRUE(received(0, "hello"));
}

TEST_F(P2PUDPTunnelStreamsTest, ChunksAreDeliveredInOrder) {
    phone->send(P2PPacketType::open, 1);
    ASSERT_TRUE(ackOf(1));
    phone->send(P2PPacketType::data, 1, 1, 0, "one ");
    EXPECT_EQ(ackOf(1)->ack, 1u);
    EXPECT_TRUE(received(0, "one "));
    phone->send(P2PPacketType::data, 1, 3, 0, "three");
    EXPECT_EQ(ackOf(1)->ack, 1u) << "an early chunk does not move the acknowledgement";
    phone->send(P2PPacketType::data, 1, 2, 0, "two ");
    EXPECT_EQ(ackOf(1)->ack, 3u);
    EXPECT_TRUE(received(0, "one two three"));
    // An old chunk again: acknowledged, not written again.
    phone->send(P2PPacketType::data, 1, 1, 0, "one ");
    EXPECT_EQ(ackOf(1)->ack, 3u);
    phone->send(P2PPacketType::data, 1, 4, 0, "!");
    EXPECT_EQ(ackOf(1)->ack, 4u);
    EXPECT_TRUE(received(0, "one two three!"));
}

TEST_F(P2PUDPTunnelStreamsTest, CloseWhileAChunkIsMissingWaitsForIt) {
    phone->send(P2PPacketType::data, 2, 1, 0, "a");
    phone->send(P2PPacketType::data, 2, 2, 0, "b");
    ASSERT_TRUE(received(0, "ab"));
    phone->send(P2PPacketType::close, 2, 4);
    phone->send(P2PPacketType::keepalive, 0); // read after the close, so the close has been handled
    ASSERT_TRUE(eventually([&] { return tunnel->stats().activePeers == 1; }));
    EXPECT_EQ(tunnel->stats().streams, 1u);
    EXPECT_FALSE(stub->connection(0).sawEOF);

    phone->send(P2PPacketType::data, 2, 3, 0, "c");
    // Three acks (a, b, c) went out; the last covers chunk 3.
    std::optional<P2PPacket> last;
    for (int i = 0; i < 3; ++i)
        last = ackOf(2);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->ack, 3u);
    EXPECT_TRUE(
        stub->waitFor(0, [](const LocalStub::Connection& c) { return c.received == "abc" && c.sawEOF; }));
    ASSERT_TRUE(eventually([&] { return tunnel->stats().streams == 0; }));
    EXPECT_EQ(tunnel->stats().tombstones, 1u);
    tickAfter(std::chrono::milliseconds(300));
    EXPECT_TRUE(phone->nothingOfType(P2PPacketType::close)) << "a stream the phone closed gets no close";
}

TEST_F(P2PUDPTunnelStreamsTest, CloseWithNothingMissingEndsAtOnce) {
    struct Case {
        uint32_t closeSeq;
        int chunks;
    };
    uint32_t stream = 10;
    size_t connection = 0;
    for (Case c : {Case{0, 2}, Case{3, 2}}) {
        for (int i = 1; i <= c.chunks; ++i)
            phone->send(P2PPacketType::data, stream, static_cast<uint32_t>(i), 0, "x");
        ASSERT_TRUE(received(connection, std::string(static_cast<size_t>(c.chunks), 'x')));
        phone->send(P2PPacketType::close, stream, c.closeSeq);
        EXPECT_TRUE(stub->waitFor(connection, [](const LocalStub::Connection& conn) { return conn.sawEOF; }))
            << "close " << c.closeSeq;
        ++stream;
        ++connection;
    }
    EXPECT_TRUE(eventually([&] { return tunnel->stats().streams == 0; }));
}

TEST_F(P2PUDPTunnelStreamsTest, LargeReplyKeepsAtMostFortyEightChunksOutstanding) {
    const std::string reply = patternBytes(100 * 1024);
    startTunnel(reply);
    handshake();
    phone->send(P2PPacketType::data, 3, 1, 0, "GET / HTTP/1.1\r\n\r\n");
    std::map<uint32_t, std::string> chunks;
    std::vector<std::pair<P2PPacket, std::string>> closes; // with their datagrams
    auto takeData = [&](std::chrono::milliseconds window) {
        size_t got = 0;
        while (auto p = phone->receive(
                   [](const P2PPacket& packet) {
                       return packet.type == P2PPacketType::data || packet.type == P2PPacketType::close;
                   },
                   window)) {
            if (p->type == P2PPacketType::close) {
                closes.emplace_back(*p, phone->lastDatagram());
                continue;
            }
            EXPECT_LE(p->payload.size(), 1120u);
            EXPECT_GE(p->payload.size(), 1u);
            EXPECT_EQ(p->ack, 0u);
            chunks[p->seq] = p->payload;
            ++got;
        }
        return got;
    };
    // Without acknowledgements the gateway stops at 48 chunks, however long it waits.
    EXPECT_TRUE(eventually([&] { return tunnel->stats().unackedChunks == 48; }));
    EXPECT_EQ(takeData(200ms), 48u);
    EXPECT_EQ(chunks.begin()->first, 1u);
    EXPECT_EQ(chunks.rbegin()->first, 48u);
    EXPECT_EQ(tunnel->stats().unackedChunks, 48u);

    // Each cumulative acknowledgement frees its chunks and lets as many new ones out.
    uint32_t acked = 0;
    while (true) {
        uint32_t highest = chunks.empty() ? 0 : chunks.rbegin()->first;
        if (highest == acked) {
            if (takeData(300ms) == 0) break;
            continue;
        }
        acked = std::min(highest, acked + 10);
        phone->send(P2PPacketType::ack, 3, 0, acked);
        takeData(100ms);
        EXPECT_LE(tunnel->stats().unackedChunks, 48u);
    }
    std::string joined;
    for (const auto& [seq, bytes] : chunks)
        joined += bytes;
    EXPECT_EQ(joined, reply);
    const uint32_t lastChunk = chunks.rbegin()->first;
    EXPECT_EQ(chunks.size(), lastChunk) << "numbered 1...n without gaps";

    // The last acknowledgement ends the stream: close with the next unused number, three times in all.
    if (closes.empty()) takeData(2s);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].first.seq, lastChunk + 1);
    const std::string first = closes[0].second;
    tickAfter(std::chrono::milliseconds(120));
    EXPECT_TRUE(phone->nothingOfType(P2PPacketType::close, 20ms)) << "not before 0.25 s";
    tickAfter(std::chrono::milliseconds(140));
    ASSERT_TRUE(phone->receiveType(P2PPacketType::close));
    EXPECT_EQ(phone->lastDatagram(), first) << "repeats are the same bytes";
    tickAfter(std::chrono::milliseconds(250));
    ASSERT_TRUE(phone->receiveType(P2PPacketType::close));
    tickAfter(std::chrono::milliseconds(250));
    EXPECT_TRUE(phone->nothingOfType(P2PPacketType::close, 50ms));
    EXPECT_EQ(tunnel->stats().pendingCloses, 0u);
}

TEST_F(P2PUDPTunnelStreamsTest, UnacknowledgedChunkFollowsTheRetransmissionSchedule) {
    startTunnel("ten bytes!", true);
    handshake();
    phone->send(P2PPacketType::data, 6, 1, 0, "GET / HTTP/1.1\r\n\r\n");
    auto original = phone->receiveType(P2PPacketType::data);
    ASSERT_TRUE(original);
    const std::string sent = phone->lastDatagram();

    // The expected ticks: a chunk retransmitted r times is due min(0.14 * 1.45^min(r, 8), 1.5) s after
    // its last sending, checked every 120 ms.
    std::vector<int> expected;
    {
        double lastSent = 0;
        int retries = 0;
        for (int tick = 1; retries < 25; ++tick) {
            double now = tick * 0.12;
            if (now - lastSent + 1e-9 >= std::min(0.14 * std::pow(1.45, std::min(retries, 8)), 1.5)) {
                expected.push_back(tick);
                lastSent = now;
                ++retries;
            }
        }
    }
    std::vector<int> observed;
    int tick = 0;
    while (observed.size() < expected.size() && tick < 400) {
        ++tick;
        tickAfter(std::chrono::milliseconds(120));
        if (auto p = phone->receive(
                [](const P2PPacket& packet) { return packet.type != P2PPacketType::keepalive; }, 2ms)) {
            ASSERT_EQ(p->type, P2PPacketType::data);
            EXPECT_EQ(phone->lastDatagram(), sent) << "retransmissions resend the stored bytes";
            observed.push_back(tick);
        }
    }
    EXPECT_EQ(observed, expected);
    EXPECT_EQ(observed.front(), 2) << "0.14 s: the second tick";
    // Due again after 25 retransmissions: the stream is given up with a close.
    std::optional<P2PPacket> close;
    for (int i = 0; i < 20 && !close; ++i) {
        tickAfter(std::chrono::milliseconds(120));
        close = phone->receive([](const P2PPacket& p) { return p.type != P2PPacketType::keepalive; }, 2ms);
    }
    ASSERT_TRUE(close);
    EXPECT_EQ(close->type, P2PPacketType::close);
    EXPECT_EQ(close->seq, 2u);
    EXPECT_EQ(tunnel->stats().streams, 0u);
    EXPECT_TRUE(stub->waitFor(0, [](const LocalStub::Connection& c) { return c.sawEOF; }));
}

TEST_F(P2PUDPTunnelStreamsTest, AClosedStreamNeverOpensAgainAndReplaysOpenNothing) {
    startTunnel("reply", false);
    handshake();
    const std::string open = phone->send(P2PPacketType::open, 8);
    ASSERT_TRUE(ackOf(8));
    const std::string request = phone->send(P2PPacketType::data, 8, 1, 0, "GET / HTTP/1.1\r\n\r\n");
    auto chunk = phone->receiveType(P2PPacketType::data);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->seq, 1u);
    phone->send(P2PPacketType::ack, 8, 0, 1);
    ASSERT_TRUE(phone->receiveType(P2PPacketType::close));
    EXPECT_EQ(tunnel->stats().tombstones, 1u);

    tickAfter(std::chrono::seconds(44));
    phone->send(P2PPacketType::data, 8, 2, 0, "late");
    EXPECT_TRUE(phone->nothingOfType(P2PPacketType::ack)) << "dropped without acknowledgement";

    // The captured open and request again, from the phone's address and from another, within the
    // tombstone's 45 s and long after the nonces' ten minutes: no stream, no local connection, no answer.
    FakePhone elsewhere(key(), tunnel->localUDPPort());
    for (auto wait : {std::chrono::seconds(0), std::chrono::seconds(11 * 60)}) {
        tickAfter(wait);
        for (const FakePhone* from : {phone.get(), &elsewhere}) {
            from->sendRaw(open);
            from->sendRaw(request);
        }
        EXPECT_TRUE(phone->nothingOfType(P2PPacketType::ack, 100ms));
        EXPECT_TRUE(elsewhere.nothingOfType(P2PPacketType::ack, 100ms));
        EXPECT_EQ(tunnel->stats().streams, 0u);
        EXPECT_EQ(stub->connectionCount(), 1u);
    }
    // A fresh open of the used number is refused with a close; a new number opens as usual.
    phone->send(P2PPacketType::open, 8);
    auto refused = phone->receive([](const P2PPacket& p) { return p.streamID == 8; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->type, P2PPacketType::close);
    phone->send(P2PPacketType::open, 9);
    ASSERT_TRUE(ackOf(9));
    phone->send(P2PPacketType::data, 9, 1, 0, "GET /again HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(received(1, "GET /again HTTP/1.1\r\n\r\n"));
    auto fresh = phone->receiveType(P2PPacketType::data);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->seq, 1u) << "a new stream numbers from 1";
    EXPECT_EQ(fresh->payload, "reply");
}

TEST_F(P2PUDPTunnelStreamsTest, IdleStreamIsClosedAfterThreeMinutes) {
    handshake();
    phone->send(P2PPacketType::data, 12, 1, 0, "partial head");
    ASSERT_TRUE(ackOf(12));
    tickAfter(std::chrono::seconds(179));
    EXPECT_TRUE(phone->nothingOfType(P2PPacketType::close, 50ms));
    tickAfter(std::chrono::seconds(1));
    auto close = phone->receiveType(P2PPacketType::close);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->seq, 1u) << "the gateway sent no chunk";
    EXPECT_TRUE(stub->waitFor(0, [](const LocalStub::Connection& c) { return c.sawEOF; }));
}

TEST_F(P2PUDPTunnelStreamsTest, EarlyChunksAreHeldUpToTheLimit) {
    // Chunk 1 never comes: 256 early chunks are kept, the rest dropped but still acknowledged.
    // One at a time, so no socket buffer overflows on the way.
    phone->send(P2PPacketType::open, 14);
    ASSERT_TRUE(ackOf(14));
    int acks = 0;
    for (uint32_t seq = 2; seq <= 301; ++seq) {
        phone->send(P2PPacketType::data, 14, seq, 0, std::string(1000, 'e'));
        auto ack = ackOf(14);
        if (!ack) break;
        EXPECT_EQ(ack->ack, 0u);
        ++acks;
    }
    EXPECT_EQ(acks, 300);
    EXPECT_EQ(tunnel->stats().outOfOrderChunks, 256u);
}

TEST_F(P2PUDPTunnelStreamsTest, ALocalSideThatDoesNotReadHoldsThePhoneBack) {
    stub->setReading(false);
    const std::string chunk(1120, 'q');
    // One chunk at a time until the acknowledgement stops moving: kernel buffers, then our bounded queue.
    uint32_t seq = 1;
    uint32_t acked = 0;
    for (; seq <= 20'000; ++seq) {
        phone->send(P2PPacketType::data, 30, seq, 0, chunk);
        auto ack = ackOf(30);
        ASSERT_TRUE(ack);
        acked = ack->ack;
        if (acked < seq) break;
    }
    ASSERT_LT(acked, seq) << "the gateway kept taking chunks";
    const P2PUDPTunnelServer::Stats held = tunnel->stats();
    EXPECT_GT(held.queuedLocalBytes, 0u);
    EXPECT_LE(held.queuedLocalBytes, P2PUDPTunnelServer::kMaxQueuedLocalBytes);
    // More of the same changes nothing.
    for (uint32_t more = seq; more < seq + 50; ++more) {
        phone->send(P2PPacketType::data, 30, more, 0, chunk);
        EXPECT_EQ(ackOf(30)->ack, acked);
    }
    EXPECT_LE(tunnel->stats().queuedLocalBytes, P2PUDPTunnelServer::kMaxQueuedLocalBytes);
    // Once the local side reads again, the refused chunk is taken when the phone resends it.
    stub->setReading(true);
    ASSERT_TRUE(eventually([&] { return tunnel->stats().queuedLocalBytes == 0; }, 10s));
    phone->send(P2PPacketType::data, 30, acked + 1, 0, chunk);
    auto ack = ackOf(30);
    ASSERT_TRUE(ack);
    EXPECT_GE(ack->ack, acked + 1);
}

TEST_F(P2PUDPTunnelStreamsTest, StreamsPerPhoneAreCapped) {
    for (uint32_t stream = 1; stream <= P2PUDPTunnelServer::kMaxStreamsPerPeer; ++stream) {
        phone->send(P2PPacketType::open, stream);
        ASSERT_TRUE(ackOf(stream)) << stream;
    }
    EXPECT_EQ(tunnel->stats().streams, P2PUDPTunnelServer::kMaxStreamsPerPeer);
    phone->send(P2PPacketType::open, 1000);
    auto refused = phone->receive([](const P2PPacket& p) { return p.type == P2PPacketType::close; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->streamID, 1000u);
    EXPECT_EQ(tunnel->stats().streams, P2PUDPTunnelServer::kMaxStreamsPerPeer);
    // Another phone still gets its streams.
    FakePhone other(key(), tunnel->localUDPPort());
    other.send(P2PPacketType::open, 1);
    EXPECT_TRUE(other.receiveType(P2PPacketType::ack));
    EXPECT_TRUE(
        eventually([&] { return tunnel->stats().streams == P2PUDPTunnelServer::kMaxStreamsPerPeer + 1; }));
}

TEST_F(P2PUDPTunnelStreamsTest, OneMegabyteArrivesIntactThroughALossyPath) {
    const std::string body = patternBytes(1024 * 1024);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    startTunnel(reply);
    LossyProxy proxy(tunnel->localUDPPort(), {0.05, 0.03, 0.05});
    phone->setTarget(proxy.port());
    handshake(proxy.port());
    auto got = fetchThroughTunnel(*phone, 21, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                  [&] { tickAfter(std::chrono::milliseconds(120)); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), reply.size());
    EXPECT_TRUE(*got == reply);
    EXPECT_GT(proxy.dropped(), 0u);
    EXPECT_TRUE(received(0, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
}

// With nothing to do the tunnel's own timer sleeps until its next STUN refresh, 15 s away; the phone's
// first packets wake it, so chunks lost on the way are sent again long before that.
TEST(P2PUDPTunnelTimer, AnIdleTunnelWakesForAPhoneAndResendsWhatWasLost) {
    constexpr const char* kToken = "tunnel-timer-token";
    const std::string body = patternBytes(128 * 1024);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    LocalStub stub(reply, false);
    P2PUDPTunnelServer::Options options; // its own timer on the real clock, no STUN servers
    options.allowLoopbackPunchTargets = true;
    P2PUDPTunnelServer tunnel(kToken, options);
    tunnel.start(stub.port(), 0);
    ASSERT_TRUE(tunnel.isRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // a few ticks with nothing to do
    LossyProxy proxy(tunnel.localUDPPort(), {0.05, 0.03, 0.05});
    FakePhone phone(P2PPacketCodec::deriveKey(kToken), proxy.port());
    FakeClock unused; // the tunnel reads the real clock
    ASSERT_TRUE(answerPunch(tunnel, phone, unused, proxy.port()));
    auto got = fetchThroughTunnel(phone, 21, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", nullptr,
                                  std::chrono::seconds(10));
    ASSERT_TRUE(got) << "lost chunks waited for the next STUN refresh";
    EXPECT_TRUE(*got == reply);
    EXPECT_GT(proxy.dropped(), 0u);
}

TEST_F(P2PUDPTunnelStreamsTest, AnAddressThatNeverAnswersGetsNoMoreBytesThanItSent) {
    // As a request replayed with a forged source would: open and request, then silence.
    startTunnel(patternBytes(100 * 1024));
    size_t sent = phone->send(P2PPacketType::open, 5).size();
    sent +=
        phone->send(P2PPacketType::data, 5, 1, 0, "GET /a-large-answer HTTP/1.1\r\nHost: x\r\n\r\n").size();
    sent += phone->send(P2PPacketType::keepalive, 0).size();
    size_t received = 0, datagrams = 0;
    auto drain = [&] {
        while (phone->receive(nullptr, 5ms)) {
            received += phone->lastDatagram().size();
            ++datagrams;
        }
    };
    ASSERT_TRUE(stub->waitFor(0, [](const LocalStub::Connection& c) { return !c.received.empty(); }));
    drain();
    // Retransmissions, closes and keepalives until the stream has been given up, and a minute more.
    for (int tick = 0; tick < 800; ++tick) {
        tickAfter(std::chrono::milliseconds(120));
        drain();
    }
    EXPECT_EQ(tunnel->stats().streams, 0u) << "given up";
    EXPECT_GT(datagrams, 0u) << "its acknowledgements and a first chunk went out";
    EXPECT_LE(received, sent);
}
