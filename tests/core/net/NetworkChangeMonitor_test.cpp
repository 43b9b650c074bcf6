// The network path: its signature, interface types, and the netlink monitor seeing an interface and a
// default route appear inside a network namespace of the test's own.
#include "core/net/NetworkChangeMonitor.hpp"
#include "support/MissingProgram.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <net/if_arp.h>
#include <sched.h>
#include <thread>

using namespace zerva;
using namespace std::chrono_literals;

namespace {

// Collects the paths a monitor delivers and the threads it delivered them on.
class PathLog {
public:
    // The lambda keeps a pointer to this log and runs on the monitor's thread, so the log has to
    // outlive the monitor. The tests declare the log first, so the monitor is destroyed and its
    // thread joined before the log goes.
    NetworkPathSource::Handler handler() {
        return [this](const NetworkPath& path) {
            std::lock_guard lock(mutex_);
            paths_.push_back(path);
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    // Judges only the latest path: it returns at once if that one already matches, and a matching
    // path replaced by a newer one before the waiter wakes is missed. With no path yet it keeps
    // waiting, and it returns false once the limit passes.
    bool waitFor(const std::function<bool(const NetworkPath&)>& match,
                 std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return !paths_.empty() && match(paths_.back()); });
    }
    std::string lastSignature() {
        std::lock_guard lock(mutex_);
        // The placeholder keeps "nothing delivered" apart from a real signature, which is
        // "unsatisfied|" even for an empty path.
        return paths_.empty() ? "<none>" : paths_.back().signature();
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return paths_.size();
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<NetworkPath> paths_;
    std::vector<std::thread::id> threads_;
};

// Entries are "name:type" strings compared whole, so "zmon0:wiredEthernet" does not match the same
// interface reported under another type.
bool lists(const NetworkPath& path, const std::string& interface) {
    return std::find(path.interfaces.begin(), path.interfaces.end(), interface) != path.interfaces.end();
}

} // namespace

TEST(NetworkChangeMonitor, SignatureSortsTheInterfacesAfterTheStatus) {
    struct Case {
        NetworkPath path;
        std::string signature;
    };
    const Case cases[] = {
        {{true, {"wlan0:wifi", "eth0:wiredEthernet", "tailscale0:other"}},
         "satisfied|eth0:wiredEthernet,tailscale0:other,wlan0:wifi"},
        {{false, {"eth0:wiredEthernet"}}, "unsatisfied|eth0:wiredEthernet"},
        {{false, {}}, "unsatisfied|"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.path.signature(), c.signature);
}

TEST(NetworkChangeMonitor, InterfaceTypes) {
    EXPECT_EQ(NetworkChangeMonitor::interfaceType(ARPHRD_ETHER, false), "wiredEthernet");
    // Same hardware type as the line above: for Ethernet hardware the second argument alone
    // decides between wifi and wired.
    EXPECT_EQ(NetworkChangeMonitor::interfaceType(ARPHRD_ETHER, true), "wifi");
    EXPECT_EQ(NetworkChangeMonitor::interfaceType(ARPHRD_LOOPBACK, false), "loopback");
    EXPECT_EQ(NetworkChangeMonitor::interfaceType(ARPHRD_NONE, false), "other"); // a tun device
    EXPECT_EQ(NetworkChangeMonitor::interfaceType(0, false), "other");
}

TEST(NetworkChangeMonitor, DeliversTheCurrentPathOnItsOwnThreadAndStopsAtOnce) {
    PathLog log;
    std::stop_source stop;
    auto monitor = std::make_unique<NetworkChangeMonitor>();
    monitor->start(log.handler(), stop.get_token());
    // Matches any path, so this waits for the first delivery. It has to be an ASSERT, as front()
    // below needs a non-empty list.
    ASSERT_TRUE(log.waitFor([](const NetworkPath&) { return true; }));
    EXPECT_NE(log.threads().front(), std::this_thread::get_id());
    const auto before = std::chrono::steady_clock::now();
    stop.request_stop();
    monitor.reset(); // joins the woken thread
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(NetworkChangeMonitor, AStopBeforeStartDeliversNothingAndDestroyingAloneStopsIt) {
    PathLog log;
    std::stop_source stop;
    stop.request_stop();
    {
        NetworkChangeMonitor monitor;
        monitor.start(log.handler(), stop.get_token());
    }
    // Read after the monitor's scope has closed, so a late delivery from its thread would be
    // counted too.
    EXPECT_EQ(log.count(), 0u);
    {
        NetworkChangeMonitor monitor;
        // A default stop_token has no stop state and can never be triggered.
        monitor.start(log.handler(), std::stop_token());
        ASSERT_TRUE(log.waitFor([](const NetworkPath&) { return true; }));
    } // no stop token: the destructor alone ends and joins the thread
}

TEST(NetworkChangeMonitor, SeesAnInterfaceAndADefaultRouteAppearInANamespace) {
    if (std::system("command -v ip >/dev/null") != 0)
        ZERVA_SKIP_FOR_MISSING("ip is not installed (apt-get install iproute2)");
    // The namespace belongs to one thread of this process (and the programs it runs): the rest of the
    // machine, and the other tests, never see it.
    std::string skipped;
    // unshare moves only the calling thread, so the main thread keeps its namespace. The lambda
    // writes skipped and the test reads it after the join, which is why it needs no lock.
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = "no network namespaces here (unshare: " + std::string(std::strerror(errno)) + ")";
            return;
        }
        PathLog log;
        std::stop_source stop;
        // Created after unshare: a new thread inherits the namespace of the thread that starts it,
        // so a monitor started earlier would watch the machine's own interfaces.
        NetworkChangeMonitor monitor;
        monitor.start(log.handler(), stop.get_token());
        // A fresh namespace holds nothing but a loopback device that is down, hence no interfaces
        // and no route.
        EXPECT_TRUE(log.waitFor([](const NetworkPath& p) { return p.signature() == "unsatisfied|"; }))
            << log.lastSignature();
        // Both ends are brought up because a veth end has no carrier while its peer is down. A
        // veth device has Ethernet hardware, so it is expected as wiredEthernet.
        if (std::system(
                "ip link add zmon0 type veth peer name zmon1 && ip addr add 10.200.0.1/24 dev zmon0 && "
                "ip link set zmon1 up && ip link set zmon0 up") != 0) {
            skipped = "cannot create a veth pair in the namespace";
            return;
        }
        EXPECT_TRUE(log.waitFor([](const NetworkPath& p) { return lists(p, "zmon0:wiredEthernet"); }));
        // An address alone is not enough without a default route. This wait is meant to run out,
        // so its limit is short.
        EXPECT_FALSE(log.waitFor([](const NetworkPath& p) { return p.satisfied; }, 50ms));
        ASSERT_EQ(std::system("ip route add default dev zmon0"), 0);
        EXPECT_TRUE(
            log.waitFor([](const NetworkPath& p) { return p.satisfied && lists(p, "zmon0:wiredEthernet"); }));
        // Taking the link down also makes the kernel drop the default route through it.
        ASSERT_EQ(std::system("ip link set zmon0 down"), 0);
        EXPECT_TRUE(log.waitFor([](const NetworkPath& p) { return !lists(p, "zmon0:wiredEthernet"); }));
        stop.request_stop();
    });
    inside.join();
    // GTEST_SKIP returns from the function it stands in, so it is called here in the test body and
    // not in the thread's lambda.
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}
