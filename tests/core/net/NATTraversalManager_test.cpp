// The NAT traversal manager on a manual clock: when it refreshes (start, 0.7 s after a network change,
// debouncing, every 1500 s), what a refresh publishes, the reverse tunnel it drives, endpoint updates and
// stop.
#include "support/BuildPaths.hpp"
#include "NATTraversalManagerFixture.hpp"
#include "core/net/ReverseTunnelSupervisor.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>

using namespace zerva;
using namespace zerva::testing;

namespace {

using Offsets = std::vector<Timestamp::duration>;

// Held in the timestamps' own duration type, so that the remaining times below can be written as
// differences such as kRenewal - 700ms.
const Timestamp::duration kRenewal = NATTraversalManager::kRenewalInterval;

} // namespace

// With no NAT-PMP gateway, a silent SSDP port and no STUN servers, a refresh has only the
// interface addresses to go on, so the state stays Probing.
TEST_F(NATManagerTest, StartRefreshesOnceWithTheLANAndTailscaleURLs) {
    makeManager();
    // The port is right before start() has passed one, because kPort equals the status's default
    // local port, 18787.
    EXPECT_EQ(manager->status(), NATTraversalStatus::idle(kPort, clock->now()));
    manager->start(kPort, "token");
    ASSERT_TRUE(waitForPublished(1));
    const NATTraversalStatus status = statuses().at(0);
    EXPECT_EQ(status.state, NATTraversalStatus::State(NATTraversalStatus::Probing{}));
    EXPECT_EQ(status.localPort, kPort);
    EXPECT_EQ(status.lanEndpointURL, "http://192.168.1.20:18787");
    EXPECT_EQ(status.tailscaleEndpointURL, "http://100.100.1.2:18787");
    EXPECT_FALSE(status.ipv6EndpointURL);
    EXPECT_FALSE(status.mappedEndpointURL);
    EXPECT_FALSE(status.tunnelEndpointURL);
    EXPECT_FALSE(status.customPublicURL);
    EXPECT_FALSE(status.p2pInfo);
    EXPECT_EQ(manager->status(), status);
    // Nothing else waits but the renewal loop, due a full period after the start.
    EXPECT_TRUE(clock->waitForSleepers({kRenewal}));
    // Counted only once the renewal loop is the sole sleeper, so no delayed refresh is still
    // waiting to add a second status.
    EXPECT_EQ(statuses().size(), 1u);
    EXPECT_TRUE(manager->p2pServer()->isRunning());
    EXPECT_NE(manager->p2pServer()->localUDPPort(), 0);
}

// Sleepers are given as the time each has left on the manual clock. The test follows two of them:
// the delayed refresh and the renewal loop, which keeps counting down from the start through all
// the network changes.
TEST_F(NATManagerTest, NetworkChangesRefreshAfterAPauseAndDebounce) {
    makeManager();
    manager->start(kPort, "token");
    ASSERT_TRUE(waitForPublished(1));

    // A change: a refresh 0.7 s later.
    feed->deliver(path({"eth0:wiredEthernet"}));
    // The refresh must be asleep before the clock moves. If it began its pause after the advance,
    // it would count 700 ms from the later time and the next wait would fail.
    ASSERT_TRUE(clock->waitForSleepers({700ms, kRenewal}));
    clock->advance(700ms);
    ASSERT_TRUE(waitForPublished(2));

    // The same path again, and a path without a default route: no refresh.
    feed->deliver(path({"eth0:wiredEthernet"}));
    feed->deliver(path({"eth0:wiredEthernet"}, false));
    // With 700 ms gone, the renewal loop is the only sleeper left, so neither delivery scheduled
    // anything.
    EXPECT_TRUE(clock->waitForSleepers({kRenewal - 700ms}));

    // Two changes 0.3 s apart: one refresh, 0.7 s after the second.
    feed->deliver(path({"wlan0:wifi"}));
    ASSERT_TRUE(clock->waitForSleepers({700ms, kRenewal - 700ms}));
    clock->advance(300ms);
    feed->deliver(path({"eth0:wiredEthernet", "wlan0:wifi"}));
    // In all 1000 ms have passed. The first change's refresh would have 400 ms left; it is gone,
    // and the second change has its own full 700 ms.
    ASSERT_TRUE(clock->waitForSleepers({700ms, kRenewal - 1000ms})) << "the first refresh gave up waiting";
    clock->advance(400ms);
    // These 400 ms reach the moment the first change's refresh was due. The second still has 300
    // ms to go and the count stays at 2, so the pause restarts with each change.
    EXPECT_TRUE(clock->waitForSleepers({300ms, kRenewal - 1400ms}));
    EXPECT_EQ(statuses().size(), 2u);
    clock->advance(300ms);
    ASSERT_TRUE(waitForPublished(3));
    EXPECT_TRUE(clock->waitForSleepers({kRenewal - 1700ms}));
    EXPECT_EQ(statuses().size(), 3u);
    EXPECT_EQ(statuses().back().updatedAt, clock->now());

    // After stop and start on the same network only the start refresh runs.
    manager->stop();
    // The fourth status is the idle one from stop().
    ASSERT_TRUE(waitForPublished(4));
    manager->start(kPort, "token");
    // The new source reports the path last seen before the stop. It causes no delayed refresh, so
    // the manager's memory of the path has to survive a restart.
    feed->deliver(path({"eth0:wiredEthernet", "wlan0:wifi"}));
    ASSERT_TRUE(waitForPublished(5));
    EXPECT_TRUE(clock->waitForSleepers({kRenewal}));
    EXPECT_EQ(statuses().size(), 5u);
    // Each start of the manager starts a path source of its own; the feed counts both.
    EXPECT_EQ(feed->starts(), 2);
}

TEST_F(NATManagerTest, RenewsTheMappingEvery1500Seconds) {
    LoopbackUdpResponder router(natPMPRouter(40001));
    useNATPMPRouter(router);
    makeManager();
    manager->start(kPort, "token");
    ASSERT_TRUE(waitForPublished(1));
    EXPECT_EQ(statuses().at(0).state,
              NATTraversalStatus::State(NATTraversalStatus::Mapped{"NAT-PMP", "203.0.113.7", 40001}));
    EXPECT_EQ(statuses().at(0).mappedEndpointURL, "http://203.0.113.7:40001");

    ASSERT_TRUE(clock->waitForSleepers({kRenewal}));
    // Stops one second short of the period to show that no renewal comes early: 1 s is left and
    // there is still one status.
    clock->advance(kRenewal - 1s);
    EXPECT_TRUE(clock->waitForSleepers({1s}));
    EXPECT_EQ(statuses().size(), 1u);
    clock->advance(1s);
    ASSERT_TRUE(waitForPublished(2));
    // The loop has to be asleep again before the next advance, or its new period would begin after
    // the jump and the third refresh would not come.
    ASSERT_TRUE(clock->waitForSleepers({kRenewal}));
    clock->advance(kRenewal);
    ASSERT_TRUE(waitForPublished(3));
    // The text in brackets is the reason for the refresh: start for the first, scheduled renewal
    // for the other two.
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"NAT-PMP 直连映射成功（启动）：http://203.0.113.7:40001",
                                        "NAT-PMP 直连映射成功（定时续租）：http://203.0.113.7:40001",
                                        "NAT-PMP 直连映射成功（定时续租）：http://203.0.113.7:40001"}));
    // Two NAT-PMP exchanges (address, mapping) per refresh.
    EXPECT_EQ(router.requests().size(), 6u);
}

// The statuses are checked by position, so each step waits for an exact number of them before the
// next begins. An additional publish anywhere would shift all later indexes.
TEST_F(NATManagerTest, APublishedTunnelOutranksAMappingAndAManualRefreshRestartsIt) {
    LoopbackUdpResponder router(natPMPRouter(40001));
    useNATPMPRouter(router);
    useReverseTunnel();
    makeManager();
    // Set before start(), since the first launch already carries it as forwardPort, apart from the
    // gateway's own port.
    manager->setTunnelListenerPort(28787);
    manager->start(kPort, "token", "https://me.example.org");
    ASSERT_TRUE(waitForPublished(1));
    ASSERT_EQ(tunnel->launches().size(), 1u);
    const ReverseTunnelLaunch first = tunnel->launches().at(0);
    EXPECT_EQ(first.port, kPort);
    EXPECT_EQ(first.forwardPort, 28787);
    EXPECT_EQ(first.lanURL, "http://192.168.1.20:18787");
    EXPECT_EQ(first.tailscaleURL, "http://100.100.1.2:18787");
    EXPECT_EQ(first.customURL, "https://me.example.org");
    EXPECT_EQ(first.reason, "启动");

    tunnel->publish("https://quiet-river.trycloudflare.com");
    ASSERT_TRUE(waitForPublished(2));

    // A renewal finds the mapping while the tunnel runs: tunneled, with both URLs; the tunnel is left alone.
    ASSERT_TRUE(clock->waitForSleepers({kRenewal}));
    clock->advance(kRenewal);
    ASSERT_TRUE(waitForPublished(3));
    NATTraversalStatus renewed = statuses().at(2);
    EXPECT_EQ(renewed.state, NATTraversalStatus::State(NATTraversalStatus::Tunneled{
                                 "Cloudflare 穿透", "https://quiet-river.trycloudflare.com"}));
    EXPECT_EQ(renewed.mappedEndpointURL, "http://203.0.113.7:40001");
    EXPECT_EQ(renewed.tunnelEndpointURL, "https://quiet-river.trycloudflare.com");
    EXPECT_EQ(renewed.customPublicURL, "https://me.example.org");
    // Still one launch: a scheduled renewal must not restart a running tunnel, as that would
    // withdraw its URL.
    EXPECT_EQ(tunnel->launches().size(), 1u);

    // Another provider's URL names the automatic tunnel.
    tunnel->publish("https://abc.tunnel.example.net");
    ASSERT_TRUE(waitForPublished(4));
    ASSERT_TRUE(clock->waitForSleepers({kRenewal}));
    clock->advance(kRenewal);
    ASSERT_TRUE(waitForPublished(5));
    // publish() had stored the Cloudflare label for this URL too. The new label shows that the
    // refresh derives it from the URL instead of keeping the old state.
    EXPECT_EQ(statuses().at(4).state, NATTraversalStatus::State(NATTraversalStatus::Tunneled{
                                          "自动穿透隧道", "https://abc.tunnel.example.net"}));

    // A manual refresh restarts the tunnel: its URL leaves the status, the refresh shows the mapping.
    manager->refreshNow();
    // Two statuses follow: the restart runs the tunnel's stop(), which removes the URL (index 5),
    // and then the refresh publishes the mapping (index 6).
    ASSERT_TRUE(waitForPublished(7));
    EXPECT_FALSE(statuses().at(5).tunnelEndpointURL);
    EXPECT_EQ(statuses().at(6).state,
              NATTraversalStatus::State(NATTraversalStatus::Mapped{"NAT-PMP", "203.0.113.7", 40001}));
    ASSERT_EQ(tunnel->launches().size(), 2u);
    EXPECT_EQ(tunnel->launches().at(1).reason, "手动刷新");

    // Stop with a tunnel URL published: first the status without it, then the idle status.
    tunnel->publish("https://quiet-river.trycloudflare.com");
    ASSERT_TRUE(waitForPublished(8));
    manager->stop();
    // Index 7 is the URL published above, 8 comes from the tunnel's stop() and 9 is the idle
    // status. The tunnel has to stop first, or its change would come after idle.
    ASSERT_TRUE(waitForPublished(10));
    EXPECT_FALSE(statuses().at(8).tunnelEndpointURL);
    EXPECT_EQ(statuses().at(9), NATTraversalStatus::idle(kPort, clock->now()));
    EXPECT_EQ(manager->status(), statuses().at(9));
    EXPECT_FALSE(tunnel->isProgramRunning());
    EXPECT_FALSE(manager->p2pServer()->isRunning());
}

TEST_F(NATManagerTest, AnEndpointUpdateChangesOnlyTheP2PInfo) {
    makeManager();
    manager->start(kPort, "token");
    ASSERT_TRUE(waitForPublished(1));
    const NATTraversalStatus before = manager->status();
    // Moves the clock so that the update's time differs from that of the start; otherwise a stale
    // updatedAt would pass.
    clock->advance(5s);
    const P2PEndpointInfo endpoint{"198.51.100.4", 40000, 18788, "cone", "stun.example.net", 12};
    manager->p2pServer()->setEndpointInfo(endpoint);
    ASSERT_TRUE(waitForPublished(2));
    // Starting from the earlier status and changing two fields makes the comparison fail if the
    // update touches anything else.
    NATTraversalStatus expected = before;
    expected.p2pInfo = endpoint;
    expected.updatedAt = clock->now();
    EXPECT_EQ(statuses().at(1), expected);
    EXPECT_EQ(manager->status(), expected);
    // A surplus callback gives nothing to wait for, so the test allows a short real pause in which
    // one could show up.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(statuses().size(), 2u) << "one callback";
}

TEST_F(NATManagerTest, STUNFindsThePublicAddressAndTheTunnelProbeItsEndpoint) {
    // Both servers report the same address and port. An unchanged mapping towards two destinations
    // is what makes the NAT a cone type, expected below.
    LoopbackUdpResponder stunA(stunAlways("198.51.100.4", 40000)), stunB(stunAlways("198.51.100.4", 40000));
    options.stunServers = {{"127.0.0.1", stunA.port()}, {"127.0.0.1", stunB.port()}};
    options.ipv6Addresses = [] { return std::vector<std::string>{"2001:db8::5"}; };
    makeManager();
    manager->start(kPort, "token");
    // The refresh's lookup and the tunnel's probe, in either order.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls the status because the endpoint may come as the first or the second publish. The wait
    // for two statuses afterwards makes sure that the refresh's result is in as well.
    while (!manager->status().p2pInfo && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(waitForPublished(2));
    const NATTraversalStatus status = manager->status();
    EXPECT_EQ(status.state, NATTraversalStatus::State(NATTraversalStatus::StunOnly{"198.51.100.4", 40000}));
    // An IPv6 address needs square brackets in a URL, or its colons would run into the port.
    EXPECT_EQ(status.ipv6EndpointURL, "http://[2001:db8::5]:18787");
    ASSERT_TRUE(status.p2pInfo);
    EXPECT_EQ(status.p2pInfo->natType, "cone");
    EXPECT_EQ(status.p2pInfo->localPort, manager->p2pServer()->localUDPPort());
    EXPECT_TRUE(logLines().empty()) << "a STUN lookup is not logged";
}

TEST_F(NATManagerTest, StopPublishesIdleOnceAndDestructionJoinsEverything) {
    makeManager();
    manager->stop();
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(statuses().empty()) << "not running: nothing to publish";

    manager->start(kPort, "token");
    ASSERT_TRUE(waitForPublished(1));
    feed->deliver(path({"eth0:wiredEthernet"}));
    // Makes sure that both a delayed refresh and the renewal loop are asleep, so that stop() has
    // two waiting tasks to end.
    ASSERT_TRUE(clock->waitForSleepers({700ms, kRenewal}));
    manager->stop();
    ASSERT_TRUE(waitForPublished(2));
    EXPECT_EQ(statuses().at(1), NATTraversalStatus::idle(kPort, clock->now()));
    EXPECT_TRUE(clock->waitForSleepers({})) << "the waiting refresh and the renewal loop ended";
    manager->refreshNow(); // stopped: nothing happens
    // A whole period passes: a renewal loop or delayed refresh that survived the stop would wake
    // now and add a third status.
    clock->advance(kRenewal);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(statuses().size(), 2u);

    manager->start(kPort, "token");
    ASSERT_TRUE(clock->waitForSleepers({kRenewal}));
    // Nobody advances the clock any more, so a loop that ignored the stop would hang the test
    // here. Returning at all is the result being checked.
    manager.reset(); // joins the refresh and the renewal loop
    SUCCEED();
}

// The real supervisor under the manager, with a fake cloudflared: its URL reaches the manager's status, the
// program forwards to the tunnel listener's port, and stop ends it and leaves the idle status.
TEST_F(NATManagerTest, TheSupervisorsTunnelURLBecomesTheManagersStatus) {
    namespace fs = std::filesystem;
    TempDir scratch;
    // Tells the fake program where its files are. The test writes `url` and `mode` there before
    // the start, and reads back `argv.1` and `pid.1`.
    ScopedEnv tunnelDir("FAKE_TUNNEL_DIR", scratch.path().string());
    const fs::path cloudflared = scratch.path() / "cloudflared";
    fs::create_symlink(fs::path(zerva::testing::fixturesDir()) / "fake-tunnel", cloudflared);
    const std::string url = "https://calm-lake-7.trycloudflare.com";
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // the program starts.
    std::ofstream(scratch.path() / "url") << url;
    std::ofstream(scratch.path() / "mode") << "url-wait\n";

    ReverseTunnelSupervisor::Options tunnelOptions;
    tunnelOptions.findCloudflared = [cloudflared] {
        return std::optional<std::string>(cloudflared.string());
    };
    options.reverseTunnel = ReverseTunnelSupervisor::factory(tunnelOptions);
    makeManager();
    manager->setTunnelListenerPort(28787);
    manager->start(kPort, "token");

    auto tunneled = [&] {
        // A real process is involved, so the wait uses real time: 1000 rounds of 10 ms, about 10
        // seconds at most.
        for (int i = 0; i < 1000; ++i) {
            const NATTraversalStatus now = manager->status();
            if (now.tunnelEndpointURL) return std::optional<NATTraversalStatus>(now);
            std::this_thread::sleep_for(10ms);
        }
        return std::optional<NATTraversalStatus>();
    }();
    ASSERT_TRUE(tunneled) << "no tunnel URL was published";
    EXPECT_EQ(tunneled->state,
              NATTraversalStatus::State(NATTraversalStatus::Tunneled{"Cloudflare 穿透", url}));
    EXPECT_EQ(tunneled->localPort, kPort);
    std::ifstream argv(scratch.path() / "argv.1");
    std::vector<std::string> args;
    for (std::string line; std::getline(argv, line);)
        args.push_back(line);
    // The target is the tunnel listener's port 28787, not kPort, so tunnel traffic enters through
    // its own listener.
    EXPECT_EQ(args,
              (std::vector<std::string>{"tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:28787"}));

    pid_t pid = 0;
    std::ifstream(scratch.path() / "pid.1") >> pid;
    // Must be checked before the kill() below: pid 0 would address the test's own process group,
    // and the check would look at the wrong processes.
    ASSERT_GT(pid, 0);
    manager->stop();
    // Read without waiting, so stop() has to have set and published the idle status by the time it
    // returns.
    EXPECT_EQ(manager->status(), NATTraversalStatus::idle(kPort, clock->now()));
    EXPECT_EQ(statuses().back(), NATTraversalStatus::idle(kPort, clock->now()));
    // Signal 0 delivers nothing and only tests whether the process exists. A child that has exited
    // but was not reaped still counts, so stop() must also collect it.
    EXPECT_NE(::kill(pid, 0), 0) << "the tunnel program outlived the manager's stop";
}
