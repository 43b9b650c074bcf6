// The tunnel socket's own STUN probe against STUN servers on loopback: cone and symmetric NATs, the stop
// after two answers, late and cancelled answers dropped, unchanged results reported once.
#include "core/net/P2PUDPTunnelServer.hpp"
#include "support/FakeSTUNServer.hpp"

#include <gtest/gtest.h>
#include <mutex>

using namespace zerva;
using namespace zerva::testing;
using namespace std::chrono_literals;

namespace {

class TunnelSTUNProbe : public ::testing::Test {
protected:
    // Starts a tunnel whose probe asks `servers` (host, responder) in order; the start runs one probe.
    void startTunnel(const std::vector<std::pair<std::string, const LoopbackUdpResponder*>>& servers,
                     std::chrono::milliseconds timeout = 300ms) {
        P2PUDPTunnelServer::Options options;
        // With timers off, the tests expect no probe beyond the one from start and their own
        // probeSTUNAsync calls, so request counts can be exact.
        options.runTimers = false;
        options.stunTimeout = timeout;
        for (const auto& [host, responder] : servers)
            options.stunServers.push_back({host, responder->port()});
        tunnel = std::make_unique<P2PUDPTunnelServer>("token", options);
        tunnel->setOnEndpointUpdated([this](const std::optional<P2PEndpointInfo>& info) {
            std::lock_guard lock(mutex);
            reported.push_back(info);
        });
        tunnel->setOnLog([this](const PylonLogEntry& entry) {
            std::lock_guard lock(mutex);
            logs.push_back(entry.message);
        });
        tunnel->start(0, 0);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(tunnel->isRunning());
    }

    // Polls every 2 ms and gives up the lock before sleeping so that a callback can append. It
    // returns true at `count` or more, so a test that needs an exact number checks the size again
    // afterwards.
    bool waitForReports(size_t count, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (reported.size() >= count) return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    std::vector<std::optional<P2PEndpointInfo>> reports() {
        std::lock_guard lock(mutex);
        return reported;
    }
    std::vector<std::string> logLines() {
        std::lock_guard lock(mutex);
        return logs;
    }

    std::mutex mutex;
    std::vector<std::optional<P2PEndpointInfo>> reported;
    std::vector<std::string> logs;
    // Declared last and so destroyed first, while the mutex and vectors that its callbacks use
    // still exist.
    std::unique_ptr<P2PUDPTunnelServer> tunnel;
};

} // namespace

TEST_F(TunnelSTUNProbe, ClassifiesTheNATFromTheFirstTwoAnswers) {
    struct Case {
        const char* name;
        std::optional<STUNAnswer> first, second, third;
        P2PEndpointInfo expected; // localPort filled in below
        size_t thirdAsked;
        std::string logged;
    };
    // The reported address is the first answer's: ports 40000 and 40002 give 40000 and symmetric.
    // A single answer, as in the third case, counts as cone.
    const Case cases[] = {
        {"two equal answers",
         STUNAnswer{"198.51.100.4", 40000},
         STUNAnswer{"198.51.100.4", 40000},
         STUNAnswer{"203.0.113.9", 1},
         {"198.51.100.4", 40000, 0, "cone", "127.0.0.1", 0},
         0,
         "：198.51.100.4:40000 [锥型 NAT · 支持直连打洞]"},
        {"ports differ",
         STUNAnswer{"198.51.100.4", 40000},
         STUNAnswer{"198.51.100.4", 40002},
         STUNAnswer{"203.0.113.9", 1},
         {"198.51.100.4", 40000, 0, "symmetric", "127.0.0.1", 0},
         0,
         "：198.51.100.4:40000 [对称 NAT]"},
        {"only the third answers",
         std::nullopt,
         std::nullopt,
         STUNAnswer{"203.0.113.9", 50000},
         {"203.0.113.9", 50000, 0, "cone", "localhost", 0},
         1,
         "：203.0.113.9:50000 [锥型 NAT · 支持直连打洞]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No tunnel exists here to append meanwhile: the pointer is null on the first round and
        // reset at the end of each.
        reported.clear();
        logs.clear();
        auto answer = [](std::optional<STUNAnswer> a) { return stunResponder([a](size_t) { return a; }); };
        LoopbackUdpResponder one(answer(c.first)), two(answer(c.second)), three(answer(c.third));
        // The 150 ms limit matters in the third case, where two silent servers must time out in
        // turn, about 300 ms, before the third is asked.
        startTunnel({{"127.0.0.1", &one}, {"127.0.0.1", &two}, {"localhost", &three}}, 150ms);
        ASSERT_TRUE(waitForReports(1));
        std::optional<P2PEndpointInfo> info = reports().front();
        ASSERT_TRUE(info);
        EXPECT_GE(info->stunLatencyMs, 1);
        P2PEndpointInfo expected = c.expected;
        // The bound port and the measured latency are known only now; copying them in lets one
        // comparison cover the whole record.
        expected.localPort = tunnel->localUDPPort();
        expected.stunLatencyMs = info->stunLatencyMs;
        EXPECT_EQ(*info, expected);
        EXPECT_EQ(tunnel->endpointInfo(), expected);
        EXPECT_EQ(one.requests().size(), 1u);
        EXPECT_EQ(two.requests().size(), 1u);
        EXPECT_EQ(three.requests().size(), c.thirdAsked);
        ASSERT_EQ(logLines().size(), 1u);
        EXPECT_EQ(logLines().front(), "国内 STUN（" + expected.stunServer + ", " +
                                          std::to_string(expected.stunLatencyMs) + "ms）" + c.logged);
        tunnel.reset();
    }
}

TEST_F(TunnelSTUNProbe, AnswersAfterTheTimeOutAreDropped) {
    // The first server answers only after the probe gave up on it; the second at once.
    LoopbackUdpResponder late(stunResponder([](size_t) { return STUNAnswer{"203.0.113.1", 1111, 400ms}; }));
    LoopbackUdpResponder prompt(stunAlways("198.51.100.4", 40000));
    // The probe moves on at 100 ms, while the late answer comes at 400 ms. The host name localhost
    // marks which server the record came from.
    startTunnel({{"127.0.0.1", &late}, {"localhost", &prompt}}, 100ms);
    ASSERT_TRUE(waitForReports(1));
    // Past the late answer's arrival: it found no waiter and changed nothing.
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports().front()->publicIP, "198.51.100.4");
    EXPECT_EQ(reports().front()->stunServer, "localhost");
    EXPECT_EQ(tunnel->endpointInfo()->publicIP, "198.51.100.4");
    EXPECT_EQ(tunnel->endpointInfo()->natType, "cone");
}

TEST_F(TunnelSTUNProbe, ANewerProbeCancelsTheOneWaiting) {
    // The first request is answered late with one address; every later one at once with another.
    LoopbackUdpResponder server(stunResponder([](size_t index) {
        if (index == 0) return STUNAnswer{"203.0.113.1", 1111, 300ms};
        return STUNAnswer{"198.51.100.4", 40000};
    }));
    LoopbackUdpResponder silent(stunSilent());
    // The 1000 ms limit is longer than the 300 ms delay, so the first answer would count if its
    // probe were still waiting.
    startTunnel({{"127.0.0.1", &server}, {"127.0.0.1", &silent}}, 1000ms);
    // Makes sure the first probe took index 0, so that the newer one gets the prompt answer.
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    tunnel->probeSTUNAsync();
    ASSERT_TRUE(waitForReports(1));
    std::this_thread::sleep_for(500ms); // the first probe's answer has come and gone
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports().front()->publicIP, "198.51.100.4");
    EXPECT_EQ(tunnel->endpointInfo()->publicIP, "198.51.100.4");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(TunnelSTUNProbe, AnUnchangedEndpointIsStoredWithoutAReport) {
    // Round one: the first two servers answer. Round two: the first is silent, so the second and third
    // answer the same address; only the record's server (and latency) change.
    LoopbackUdpResponder one(stunResponder([](size_t index) -> std::optional<STUNAnswer> {
        if (index == 0) return STUNAnswer{"198.51.100.4", 40000};
        return std::nullopt;
    }));
    LoopbackUdpResponder two(stunAlways("198.51.100.4", 40000));
    LoopbackUdpResponder three(stunAlways("198.51.100.4", 40000));
    startTunnel({{"127.0.0.1", &one}, {"localhost", &two}, {"127.0.0.1", &three}}, 100ms);
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(tunnel->endpointInfo()->stunServer, "127.0.0.1");
    tunnel->probeSTUNAsync();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (tunnel->endpointInfo()->stunServer != "localhost" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(tunnel->endpointInfo()->stunServer, "localhost");
    // Round one stopped after two answers, so the only request here is from round two.
    EXPECT_EQ(three.requests().size(), 1u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(TunnelSTUNProbe, StoppedTunnelStoresNothingAndWithoutServersNothingIsSent) {
    LoopbackUdpResponder slow(stunResponder([](size_t) { return STUNAnswer{"198.51.100.4", 40000, 200ms}; }));
    startTunnel({{"127.0.0.1", &slow}}, 1000ms);
    // The request is out but its answer is 200 ms away, so stop falls in the middle of the probe.
    ASSERT_TRUE(slow.waitForRequests(1, 5s));
    tunnel->stop();
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(tunnel->endpointInfo());
    tunnel->probeSTUNAsync(); // stopped: no probe
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(slow.requests().size(), 1u);

    // Replaces the stopped tunnel with one that has no servers; `reported` is still empty from the
    // first part, so the last check covers both.
    startTunnel({});
    tunnel->probeSTUNAsync();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(reports().empty());
}
