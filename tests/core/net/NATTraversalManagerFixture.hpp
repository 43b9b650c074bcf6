/*
 * Builds a real NATTraversalManager on top of fakes and records what it reports, so that a test
 * can drive it step by step. The harness constructor fills `options`; a test adjusts them first
 * and then calls makeManager(), which constructs the manager from them and hooks its callbacks.
 * Statuses and log lines arrive through those callbacks and are stored under one mutex, where
 * waitForPublished() waits for them. Network changes go the other way: the manager's path source
 * puts its handler into the shared PathFeed, and the test calls that handler through deliver().
 */
#pragma once
// A NAT traversal manager whose every outside endpoint is a fake: a manual clock, fixed interface
// addresses, path updates fed by the test, a reverse tunnel that only records, and NAT-PMP, SSDP and STUN
// servers on loopback.
#include "core/net/NATTraversalManager.hpp"
#include "support/FakeSTUNServer.hpp"
#include "support/LoopbackUdpResponder.hpp"
#include "support/ManualClock.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <stop_token>

namespace zerva::testing {

using namespace std::chrono_literals;

// Path updates delivered on the test's thread while a source is started.
class PathFeed {
public:
    void set(NetworkPathSource::Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        // An empty handler means the source stopped, so it is stored but not counted; starts()
        // therefore gives the number of real starts.
        if (handler_) ++starts_;
    }
    void deliver(const NetworkPath& path) {
        // The handler is copied under the lock and called after it is released. A handler that led
        // back to set() would otherwise deadlock on the non-recursive mutex.
        NetworkPathSource::Handler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler(path);
    }
    int starts() {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    std::mutex mutex_;
    NetworkPathSource::Handler handler_;
    int starts_ = 0;
};

class FedPathSource : public NetworkPathSource {
public:
    explicit FedPathSource(std::shared_ptr<PathFeed> feed) : feed_(std::move(feed)) {}
    ~FedPathSource() override {
        // The stop callback goes first: its destructor waits for a callback running on another
        // thread. The feed is then cleared here for a source that was destroyed without a stop
        // request.
        stopped_.reset();
        feed_->set({});
    }
    void start(Handler handler, std::stop_token stop) override {
        // The handler has to be in place before the stop callback is registered. If stop was
        // already requested, emplace() runs the callback at once and clears the handler; in the
        // reverse order a stopped source would keep receiving paths.
        feed_->set(std::move(handler));
        stopped_.emplace(stop, [feed = feed_] { feed->set({}); });
    }

private:
    std::shared_ptr<PathFeed> feed_;
    std::optional<std::stop_callback<std::function<void()>>> stopped_;
};

// A reverse tunnel that runs no program: it records launches and publishes or clears a URL when told,
// through the host as the real supervisor does.
class RecordingReverseTunnel : public ReverseTunnel {
public:
    explicit RecordingReverseTunnel(ReverseTunnelHost& host) : host_(host) {}
    void start(ReverseTunnelLaunch launch) override {
        // Called before the lock is taken, because stop() locks mutex_ itself. It also withdraws
        // the URL of an earlier launch.
        stop();
        std::lock_guard lock(mutex_);
        launches_.push_back(std::move(launch));
        running_ = true;
    }
    void stop() override {
        {
            // This lock ends before the host is called, so a host that asks isProgramRunning() in
            // the meantime does not block.
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        host_.changeStatus(
            [](const NATTraversalStatus& current, bool running) -> std::optional<NATTraversalStatus> {
                // No URL, no change: the stop() inside a first start() publishes nothing, which
                // the status counts in the tests rely on.
                if (!current.tunnelEndpointURL) return std::nullopt;
                NATTraversalStatus next = current;
                next.tunnelEndpointURL.reset();
                next.state = running ? NATTraversalStatus::State(NATTraversalStatus::Probing{})
                                     : NATTraversalStatus::State(NATTraversalStatus::Idle{});
                return next;
            });
    }
    bool isProgramRunning() const override {
        std::lock_guard lock(mutex_);
        return running_;
    }
    void publish(const std::string& url) {
        host_.changeStatus([&](const NATTraversalStatus& current, bool) -> std::optional<NATTraversalStatus> {
            NATTraversalStatus next = current;
            // The label is fixed whatever the URL is; the next refresh of the manager works out
            // its own.
            next.state = NATTraversalStatus::Tunneled{"Cloudflare 穿透", url};
            next.tunnelEndpointURL = url;
            return next;
        });
    }
    std::vector<ReverseTunnelLaunch> launches() const {
        std::lock_guard lock(mutex_);
        return launches_;
    }

private:
    ReverseTunnelHost& host_;
    mutable std::mutex mutex_;
    bool running_ = false;
    std::vector<ReverseTunnelLaunch> launches_;
};

// A NAT-PMP router on loopback that maps every port to 203.0.113.7:`externalPort`.
inline LoopbackUdpResponder::Handler natPMPRouter(uint16_t externalPort) {
    return [externalPort](const std::string& request, size_t) -> std::vector<LoopbackUdpResponder::Reply> {
        const std::string epoch = bytes({0, 0, 0x12, 0x34});
        if (request == bytes({0, 0})) return {{bytes({0, 128, 0, 0}) + epoch + bytes({203, 0, 113, 7})}};
        // Only a 12-byte request with opcode 2 (map TCP) is answered; a UDP mapping gets silence.
        // The reply opcode is 128 + 2, the internal port is echoed from bytes 4 and 5, and the
        // external port goes high byte first: 40001 becomes 0x9C, 0x41. The lifetime 0x0E10 is
        // 3600 seconds.
        if (request.size() == 12 && request[1] == 2)
            return {{bytes({0, 130, 0, 0}) + epoch + request.substr(4, 2) +
                     bytes({externalPort >> 8, externalPort & 0xFF, 0, 0, 0x0E, 0x10})}};
        return {};
    };
}

// The manager and its fakes, for a test fixture to inherit beside its own base.
class NATManagerHarness {
public:
    static constexpr int64_t kPort = 18787;

    NATManagerHarness() {
        options.clock = clock;
        options.router.gateway = [] { return std::optional<std::string>(); }; // no NAT-PMP router
        options.router.natPMPTimeout = 300ms;
        options.router.ssdpHost = "127.0.0.1";
        options.router.ssdpPort = silentSSDP.port();
        options.router.ssdpTimeout = 20ms;
        options.stunServers = {};
        options.stunTimeout = 200ms;
        options.tunnel.runTimers = false;
        options.tunnel.stunTimeout = 200ms;
        // The tests expect the first address in the LAN URL and the second in the Tailscale URL.
        options.ipv4Addresses = [] {
            return std::vector<NetworkAddressInfo>{{"eth0", "192.168.1.20", false},
                                                   {"tailscale0", "100.100.1.2", true}};
        };
        options.ipv6Addresses = [] { return std::vector<std::string>{}; };
        options.pathSource = [feed = feed] { return std::make_unique<FedPathSource>(feed); };
    }
    // The manager must go before the members its callbacks write to. Those are declared after it,
    // so default destruction would end the mutex and the vectors first.
    virtual ~NATManagerHarness() { manager.reset(); }

    void useNATPMPRouter(const LoopbackUdpResponder& router) {
        options.router.gateway = [] { return std::optional<std::string>("127.0.0.1"); };
        options.router.natPMPPort = router.port();
    }
    void useReverseTunnel() {
        options.reverseTunnel = [this](ReverseTunnelHost& host) {
            auto made = std::make_unique<RecordingReverseTunnel>(host);
            // Null until the manager calls this factory, and usable only while the manager keeps
            // the tunnel.
            tunnel = made.get();
            return made;
        };
    }

    void makeManager() {
        manager = std::make_shared<NATTraversalManager>(options);
        manager->setOnStatusChanged([this](const NATTraversalStatus& status) {
            std::lock_guard lock(mutex);
            published.push_back(status);
            publishedChanged.notify_all();
        });
        manager->setOnLog([this](const PylonLogEntry& entry) {
            std::lock_guard lock(mutex);
            if (entry.source == "NAT打洞") logs.push_back(entry.message);
        });
    }

    bool waitForPublished(size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        // The predicate also covers statuses that arrived before the call. It accepts more than
        // `count`, so a test that forbids extra ones checks the size separately.
        return publishedChanged.wait_for(lock, limit, [&] { return published.size() >= count; });
    }
    std::vector<NATTraversalStatus> statuses() {
        std::lock_guard lock(mutex);
        return published;
    }
    std::vector<std::string> logLines() {
        std::lock_guard lock(mutex);
        return logs;
    }

    static NetworkPath path(std::vector<std::string> interfaces, bool satisfied = true) {
        return NetworkPath{satisfied, std::move(interfaces)};
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<PathFeed> feed = std::make_shared<PathFeed>();
    LoopbackUdpResponder silentSSDP{
        [](const std::string&, size_t) { return std::vector<LoopbackUdpResponder::Reply>{}; }};
    NATTraversalManager::Options options;
    RecordingReverseTunnel* tunnel = nullptr; // owned by the manager
    std::shared_ptr<NATTraversalManager> manager;

    std::mutex mutex;
    std::condition_variable publishedChanged;
    std::vector<NATTraversalStatus> published;
    std::vector<std::string> logs;
};

class NATManagerTest : public ::testing::Test, public NATManagerHarness {};

} // namespace zerva::testing
