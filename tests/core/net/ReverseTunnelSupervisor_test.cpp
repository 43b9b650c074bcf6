// The reverse tunnel supervisor against a fake manager and a fake tunnel program (tests/fixtures/fake-tunnel)
// standing in for cloudflared and ssh. Pauses go through a recording sleeper, so nothing waits 3-20 s.
#include "support/BuildPaths.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/net/NetworkInfo.hpp"
#include "core/net/ReverseTunnelSupervisor.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using namespace zerva;
using namespace zerva::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

namespace fs = std::filesystem;
using Level = PylonLogEntry::Level;
// Upper bound for the waits below. They return as soon as their condition holds, so the full time
// is spent only when a test is failing.
constexpr auto kDeadline = 15s;

// The manager as the supervisor sees it: one status, a running flag, the UDP endpoint and a log.
class FakeHost : public ReverseTunnelHost {
public:
    bool isRunning() const override {
        std::lock_guard lock(mutex_);
        return running_;
    }
    // Runs the supervisor's function under the lock, so it sees the status and the running flag as
    // one snapshot and no other write falls between reading and storing. An empty result means
    // nothing to publish: the history stays as it was and the call returns false. The function
    // must not call back into this host, as the mutex is not recursive.
    bool changeStatus(const StatusChange& change) override {
        {
            std::lock_guard lock(mutex_);
            std::optional<NATTraversalStatus> next = change(status_, running_);
            if (!next) return false;
            status_ = *next;
            stored_.push_back(*next);
        }
        // The inner scope has released the mutex by now, so a woken waiter can take it at once.
        cv_.notify_all();
        return true;
    }
    P2PInfo currentP2PInfo() const override {
        std::lock_guard lock(mutex_);
        return p2p_;
    }
    void log(Level level, std::string message) override {
        {
            std::lock_guard lock(mutex_);
            logs_.emplace_back(level, std::move(message));
        }
        cv_.notify_all();
    }

    void setRunning(bool running) {
        std::lock_guard lock(mutex_);
        running_ = running;
    }
    // Sets the starting status without adding it to the history, so stored() holds just what came
    // through changeStatus().
    void setStatus(NATTraversalStatus status) {
        std::lock_guard lock(mutex_);
        status_ = std::move(status);
    }
    void setP2P(P2PInfo p2p) {
        std::lock_guard lock(mutex_);
        p2p_ = std::move(p2p);
    }
    // Returns a copy, because the supervisor may append from its own thread while the test
    // inspects the result.
    std::vector<NATTraversalStatus> stored() const {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    std::vector<std::pair<Level, std::string>> logs() const {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    // Returns false at the deadline. More entries than asked for also satisfy it, so tests that
    // need an exact number check the size afterwards.
    bool waitForStored(size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kDeadline, [&] { return stored_.size() >= count; });
    }
    // The success line follows the store it reports, so a test that saw the store waits for the line too.
    bool waitForLogs(Level level, size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kDeadline, [&] {
            return static_cast<size_t>(std::count_if(logs_.begin(), logs_.end(), [&](const auto& entry) {
                       return entry.first == level;
                   })) >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool running_ = true;
    NATTraversalStatus status_;
    P2PInfo p2p_;
    std::vector<NATTraversalStatus> stored_;
    std::vector<std::pair<Level, std::string>> logs_;
};

// Records each pause; `beforeResume` (given the pause's index) may change the world before the next launch.
// From pause number `resumeCount` on, it holds the supervisor until it is stopped.
class PauseRecorder {
public:
    // With the default count of 0 the very first pause is held, so a test sees one program run and
    // no relaunch.
    explicit PauseRecorder(size_t resumeCount = 0, std::function<void(size_t)> beforeResume = {})
        : resumeCount_(resumeCount), beforeResume_(std::move(beforeResume)) {}

    // The returned function captures this recorder by pointer, so the recorder has to outlive the
    // supervisor. The tests get that by declaring it first.
    ReverseTunnelSupervisor::Sleeper sleeper() {
        return [this](std::chrono::milliseconds pause, std::stop_token stop) {
            size_t index;
            {
                std::lock_guard lock(mutex_);
                // The size before the push is this pause's index, so the first pause is number 0.
                index = pauses_.size();
                pauses_.push_back(pause);
            }
            cv_.notify_all();
            if (index < resumeCount_) {
                // Called without the mutex held, so the callback may do slow file work or read
                // pauses(). Waiters were notified before it ran, so a test waiting for a resumed
                // pause can wake before the callback has finished; the tests wait for the held
                // pause instead.
                if (beforeResume_) beforeResume_(index);
                return !stop.stop_requested();
            }
            std::mutex m;
            std::condition_variable_any held;
            std::unique_lock lock(m);
            // Nothing notifies this local condition variable and its predicate is constantly
            // false, so the wait ends only through the stop token. The false returned afterwards
            // reports that the pause was cut short.
            held.wait(lock, stop, [] { return false; });
            return false;
        };
    }
    bool waitForPauses(size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kDeadline, [&] { return pauses_.size() >= count; });
    }
    std::vector<std::chrono::milliseconds> pauses() const {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

private:
    const size_t resumeCount_;
    std::function<void(size_t)> beforeResume_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::chrono::milliseconds> pauses_;
};

// A file that does not exist yet yields an empty list, which launches() and pidOf() turn into 0.
std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A condition on files the fake program writes, polled until the deadline.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, for a condition that became true during the final sleep.
    return condition();
}

// Signal 0 delivers nothing and just tests for existence; the negative pid asks about the process
// group. A zombie still counts as existing, so true also means the child was reaped. For a pid of
// 0 the call addresses the test's own group and succeeds, so a pid that was never read cannot pass
// as gone.
bool processGone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH && ::kill(-pid, 0) != 0 && errno == ESRCH;
}

// A fixed clock, so that updatedAt can be compared exactly.
const Timestamp kNow = Dates::fromUnixSeconds(1'800'000'000);

// A scratch folder for the fake program and the folder its program names are linked from.
class ReverseTunnelSupervisorTest : public ::testing::Test {
protected:
    // Starts each test from a probing status with a LAN address and no mapping, which is why
    // losing a tunnel leads back to probing unless the test sets another status.
    ReverseTunnelSupervisorTest() {
        fs::create_directories(bin());
        NATTraversalStatus probing;
        probing.state = NATTraversalStatus::Probing{};
        probing.lanEndpointURL = "http://192.168.1.5:18787";
        host.setStatus(probing);
    }

    fs::path bin() const { return scratch.path() / "bin"; }
    // Links the one fake program under the name the supervisor will launch. Creating the link
    // throws if the name is already taken, so a test that installs twice must remove it in
    // between.
    void installProgram(const std::string& name) const {
        fs::create_symlink(fs::path(zerva::testing::fixturesDir()) / "fake-tunnel", bin() / name);
    }
    void setMode(const std::string& mode) const { writeText(scratch.path() / "mode", mode + "\n"); }
    void setURL(const std::string& url) const { writeText(scratch.path() / "url", url); }
    // The mere presence of this file tells a waiting fake program to exit; its content is empty.
    void endProgram() const { writeText(scratch.path() / "end", ""); }
    int launches() const {
        std::vector<std::string> l = lines(scratch.path() / "launches");
        return l.empty() ? 0 : std::stoi(l.front());
    }
    // Launches are numbered from 1. A result of 0 means the program has not written its pid yet,
    // so callers poll or check for it before using the value.
    pid_t pidOf(int launch) const {
        std::vector<std::string> l = lines(scratch.path() / ("pid." + std::to_string(launch)));
        return l.empty() ? 0 : static_cast<pid_t>(std::stoi(l.front()));
    }
    // One argument per line, in the order the program received them.
    std::vector<std::string> argvOf(int launch) const {
        return lines(scratch.path() / ("argv." + std::to_string(launch)));
    }

    // ssh only: no cloudflared, ssh at bin/ssh.
    ReverseTunnelSupervisor::Options sshOptions(PauseRecorder& pauses) const {
        ReverseTunnelSupervisor::Options options;
        // Finding no cloudflared makes the supervisor fall back to ssh, whatever is installed on
        // the machine running the test.
        options.findCloudflared = [] { return std::nullopt; };
        options.sshPath = (bin() / "ssh").string();
        options.sleep = pauses.sleeper();
        options.now = [] { return kNow; };
        return options;
    }
    std::vector<std::string> logsAt(Level level) const {
        std::vector<std::string> out;
        for (const auto& [l, text] : host.logs())
            if (l == level) out.push_back(text);
        return out;
    }

    // Declared ahead of the environment variable because that member's initializer reads the
    // folder's path.
    TempDir scratch;
    ScopedEnv tunnelDir{"FAKE_TUNNEL_DIR", scratch.path().string()};
    FakeHost host;
};

// The reason ends up in brackets in the success line, so tests that check the log depend on this
// default.
ReverseTunnelLaunch launchOn(int64_t port, int64_t forwardPort, std::string reason = "启动") {
    ReverseTunnelLaunch launch;
    launch.port = port;
    launch.forwardPort = forwardPort;
    launch.lanURL = "http://192.168.1.5:" + std::to_string(port);
    launch.reason = std::move(reason);
    return launch;
}

} // namespace

// Follows one program through its whole life with the default program search: launch, first URL
// published, end, URL withdrawn, pause. The fake's "url-wait" mode keeps it running until
// endProgram(), so the published status can be inspected at leisure.
TEST_F(ReverseTunnelSupervisorTest, CloudflaredOnPathPublishesItsFirstURLOnceTheLineIsComplete) {
    installProgram("cloudflared");
    // Only our folder is searched: HOME's install folders are empty and PATH names bin alone.
    TempHome home;
    ScopedEnv path("PATH", bin().string());
    // A real cloudflared in an install folder searched before PATH would connect out: not from a test.
    const std::optional<std::string> found = LocalAgentEnvironment::findExecutable("cloudflared");
    if (found != (bin() / "cloudflared").string())
        GTEST_SKIP() << "cloudflared is installed at " << found.value_or("?");
    const std::string url = "https://Quiet-River-42.TryCloudflare.com"; // case-blind match
    setURL(url);
    setMode("url-wait");
    P2PEndpointInfo p2p{"198.51.100.4", 40000, 41000, "cone", "stun.example.net:3478", 23};
    host.setP2P(p2p);

    PauseRecorder pauses;
    ReverseTunnelSupervisor::Options options;
    // Just the pause and the clock are replaced; findCloudflared keeps its default so that the
    // search through PATH is tested as well.
    options.sleep = pauses.sleeper();
    options.now = [] { return kNow; };
    ReverseTunnelSupervisor supervisor(host, options);
    ReverseTunnelLaunch launch = launchOn(18787, 40123);
    launch.customURL = "https://gateway.example.org";
    launch.tailscaleURL = "http://100.101.102.103:18787";
    supervisor.start(launch);

    ASSERT_TRUE(host.waitForStored(1));
    EXPECT_TRUE(supervisor.isProgramRunning());
    // The tunnel leads to the forward port, 40123, whereas the published localPort below remains
    // the gateway's 18787.
    EXPECT_THAT(argvOf(1), ElementsAre("tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:40123"));
    NATTraversalStatus published = host.stored().front();
    EXPECT_EQ(published.state,
              (NATTraversalStatus::State{NATTraversalStatus::Tunneled{"Cloudflare 穿透", url}}));
    EXPECT_EQ(published.tunnelEndpointURL, url);
    EXPECT_EQ(published.localPort, 18787);
    // The LAN address is looked up again at publication instead of being copied from
    // launch.lanURL, so the expected value uses the same lookup on the test machine.
    EXPECT_EQ(published.lanEndpointURL, "http://" + NetworkInfo::preferredLANHost() + ":18787");
    EXPECT_EQ(published.customPublicURL, "https://gateway.example.org");
    // The starting status had no mapping, and neither the custom nor the Tailscale URL is taken
    // for one.
    EXPECT_EQ(published.mappedEndpointURL, std::nullopt);
    EXPECT_EQ(published.p2pInfo, p2p);
    EXPECT_EQ(published.updatedAt, kNow);
    ASSERT_TRUE(host.waitForLogs(Level::success, 1));
    EXPECT_THAT(logsAt(Level::success), ElementsAre("Cloudflare 穿透已建立（启动）：" + url));

    // The program prints a second URL before it looks for "end": once it ended, that line was read.
    endProgram();
    ASSERT_TRUE(host.waitForStored(2));
    // The pause comes after the program's end has been handled, so the running flag and the
    // warning checked below are settled by then.
    ASSERT_TRUE(pauses.waitForPauses(1));
    std::vector<NATTraversalStatus> stored = host.stored();
    ASSERT_EQ(stored.size(), 2u) << "the second URL of the same program is ignored";
    EXPECT_EQ(stored[1].state, (NATTraversalStatus::State{NATTraversalStatus::Probing{}}));
    EXPECT_EQ(stored[1].tunnelEndpointURL, std::nullopt);
    EXPECT_EQ(stored[1].customPublicURL, "https://gateway.example.org") << "everything else is kept";
    EXPECT_FALSE(supervisor.isProgramRunning());
    EXPECT_THAT(pauses.pauses(), ElementsAre(3s)) << "a program that had published";
    EXPECT_THAT(logsAt(Level::warning), ElementsAre("Cloudflare 穿透连接断开，3 秒后自动重建…"));

    // Stopping during the held pause adds no third status, because the URL is already withdrawn,
    // and the interrupted pause leads to no second launch.
    supervisor.stop();
    EXPECT_EQ(host.stored().size(), 2u);
    EXPECT_EQ(launches(), 1);
}

TEST_F(ReverseTunnelSupervisorTest, SSHRunsWithTheExactArgumentsAndItsEndRestoresTheMapping) {
    installProgram("ssh");
    setURL("https://a1b2c3d4e5f6.lhr.life");
    // The program prints its URL and exits by itself, so both the publication and the withdrawal
    // happen without a signal from the test.
    setMode("url-exit");
    NATTraversalStatus mapped;
    // A port mapping is in place before the tunnel starts; its method name differs on purpose from
    // the one expected at the end.
    mapped.state = NATTraversalStatus::Mapped{"NAT-PMP", "198.51.100.4", 52000};
    mapped.lanEndpointURL = "http://192.168.1.5:18787";
    mapped.mappedEndpointURL = "http://198.51.100.4:52000";
    host.setStatus(mapped);

    PauseRecorder pauses;
    ReverseTunnelSupervisor supervisor(host, sshOptions(pauses));
    supervisor.start(launchOn(18787, 0, "手动刷新"));
    ASSERT_TRUE(pauses.waitForPauses(1));

    EXPECT_THAT(argvOf(1), ElementsAre("-T", "-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes",
                                       "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15", "-o",
                                       "ServerAliveCountMax=3", "-o", "ExitOnForwardFailure=yes", "-R",
                                       "80:127.0.0.1:18787", "nokey@localhost.run"))
        << "forward port 0 forwards to the gateway port";
    std::vector<NATTraversalStatus> stored = host.stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].state, (NATTraversalStatus::State{NATTraversalStatus::Tunneled{
                                   "自动穿透隧道", "https://a1b2c3d4e5f6.lhr.life"}}));
    EXPECT_EQ(stored[0].mappedEndpointURL, "http://198.51.100.4:52000") << "the mapping stays visible";
    // The state is rebuilt from mappedEndpointURL, which carries a host and a port but no method,
    // so "NAT-PMP" comes back as the general "UPnP/NAT-PMP".
    EXPECT_EQ(stored[1].state,
              (NATTraversalStatus::State{NATTraversalStatus::Mapped{"UPnP/NAT-PMP", "198.51.100.4", 52000}}));
    EXPECT_EQ(stored[1].tunnelEndpointURL, std::nullopt);
    EXPECT_THAT(logsAt(Level::success),
                ElementsAre("自动穿透隧道已建立（手动刷新）：https://a1b2c3d4e5f6.lhr.life"));
    EXPECT_THAT(logsAt(Level::warning), ElementsAre("自动穿透隧道连接断开，3 秒后自动重建…"));
}

// Launches nothing: chooseProgram() picks cloudflared or ssh from the options, and the matcher of
// the chosen program is applied to single lines of output.
TEST(ReverseTunnelSupervisor, URLPatterns) {
    FakeHost host;
    ReverseTunnelSupervisor::Options cloudflared;
    cloudflared.findCloudflared = [] { return std::string("/opt/bin/cloudflared"); };
    ReverseTunnelSupervisor::Options ssh;
    ssh.findCloudflared = [] { return std::nullopt; };
    // Copied after findCloudflared was set, so this variant also falls back to ssh and differs
    // just in its domain.
    ReverseTunnelSupervisor::Options custom = ssh;
    custom.sshURLDomain = "tunnel.example";
    struct Case {
        const ReverseTunnelSupervisor::Options* options;
        std::string line;
        std::optional<std::string> url;
    };
    // A match keeps the case of the text and ends with the host name, so a trailing slash is cut
    // off. Cloudflare names have a single label, while the ssh domain accepts several, as in
    // "a1.b-2". A refused "api" host does not end the search: a later URL on the same line is
    // still found.
    const std::vector<Case> cases = {
        {&cloudflared, "INF |  https://quiet-river-42.trycloudflare.com  |",
         "https://quiet-river-42.trycloudflare.com"},
        {&cloudflared, "https://Quiet-River.TRYCLOUDFLARE.COM/", "https://Quiet-River.TRYCLOUDFLARE.COM"},
        {&cloudflared, "HTTPS://abc.trycloudflare.com", "HTTPS://abc.trycloudflare.com"},
        {&cloudflared, "https://a.b.trycloudflare.com", std::nullopt}, // one label only
        {&cloudflared, "https://abc.trycloudflareXcom", std::nullopt}, // dots are literal
        {&cloudflared, "Requesting new quick Tunnel on trycloudflare.com...", std::nullopt},
        // The service's own API host in an error line is no tunnel; nor is a longer host name.
        {&cloudflared,
         "ERR failed to request quick Tunnel: Post \"https://api.trycloudflare.com/tunnel\": dial tcp: timeout",
         std::nullopt},
        {&cloudflared, "https://API.trycloudflare.com", std::nullopt},
        {&cloudflared, "https://abc.trycloudflare.com.attacker.example", std::nullopt},
        {&cloudflared, "https://abc.trycloudflare.com-x.example", std::nullopt},
        {&cloudflared, "retry after https://api.trycloudflare.com/tunnel: https://calm-sea.trycloudflare.com",
         "https://calm-sea.trycloudflare.com"},
        {&cloudflared, "https://abc.lhr.life", std::nullopt},
        {&ssh, "abc.lhr.life tunneled with tls termination, https://abc.lhr.life", "https://abc.lhr.life"},
        {&ssh, "https://a1.b-2.lhr.life", "https://a1.b-2.lhr.life"},
        {&ssh, "https://admin.localhost.run/", std::nullopt},
        {&ssh, "https://abcXlhr.life", std::nullopt},
        {&ssh, "https://abc.trycloudflare.com", std::nullopt},
        {&custom, "https://abc.tunnel.example", "https://abc.tunnel.example"},
        {&custom, "https://abc.tunnelXexample", std::nullopt},
    };
    for (const Case& c : cases) {
        ReverseTunnelSupervisor supervisor(host, *c.options);
        EXPECT_EQ(supervisor.chooseProgram(launchOn(18787, 0)).findURL(c.line), c.url) << c.line;
    }
}

TEST(ReverseTunnelSupervisor, WithoutTunnelURL) {
    struct Case {
        std::optional<std::string> mappedURL;
        bool running;
        NATTraversalStatus::State expected;
    };
    using S = NATTraversalStatus;
    // A usable mapped URL wins even when the manager is stopped, as the second row shows. Without
    // a port in that URL the status's localPort, 18800, is used. With an absent, empty or
    // unparsable URL the running flag decides between probing and idle.
    const std::vector<Case> cases = {
        {"http://203.0.113.7:40001", true, S::Mapped{"UPnP/NAT-PMP", "203.0.113.7", 40001}},
        {"http://203.0.113.7:40001/", false, S::Mapped{"UPnP/NAT-PMP", "203.0.113.7", 40001}},
        {"http://203.0.113.7", true, S::Mapped{"UPnP/NAT-PMP", "203.0.113.7", 18800}},
        {std::nullopt, true, S::Probing{}},
        {"", true, S::Probing{}},
        {"not a url", true, S::Probing{}},
        {std::nullopt, false, S::Idle{}},
    };
    for (const Case& c : cases) {
        NATTraversalStatus current;
        current.state = S::Tunneled{"自动穿透隧道", "https://x.lhr.life"};
        current.localPort = 18800;
        current.lanEndpointURL = "http://192.168.1.5:18800";
        current.mappedEndpointURL = c.mappedURL;
        current.tunnelEndpointURL = "https://x.lhr.life";
        std::optional<NATTraversalStatus> next =
            ReverseTunnelSupervisor::withoutTunnelURL(current, c.running, kNow);
        ASSERT_TRUE(next) << c.mappedURL.value_or("<none>");
        // Copied from the input and changed in three fields, so the comparison also fails if any
        // other compared field is altered.
        NATTraversalStatus expected = current;
        expected.state = c.expected;
        expected.tunnelEndpointURL.reset();
        expected.updatedAt = kNow;
        EXPECT_EQ(*next, expected) << c.mappedURL.value_or("<none>") << " running " << c.running;
    }
    // This empty result is what makes changeStatus() store nothing.
    NATTraversalStatus noTunnel;
    noTunnel.mappedEndpointURL = "http://203.0.113.7:40001";
    EXPECT_EQ(ReverseTunnelSupervisor::withoutTunnelURL(noTunnel, true, kNow), std::nullopt)
        << "no tunnel URL: nothing to publish";
}

// The pause is 3 s times the number of attempts in a row, capped at 20 s: the sixth gives 18 s,
// the seventh would give 21 s and becomes 20 s. The ninth program publishes a URL, which resets
// the count, so the pauses start over at 3, 6 and 9 s.
TEST_F(ReverseTunnelSupervisorTest, RestartPausesGrowAndStartOverAfterAPublishedProgram) {
    installProgram("ssh");
    setURL("https://a1b2c3d4e5f6.lhr.life");
    // What each launch does; the pause before launch i+1 sets it up.
    const std::vector<std::string> modes = {"exit", "exit", "exit",     "exit", "exit", "exit",
                                            "exit", "exit", "url-exit", "exit", "exit"};
    // No pause comes before the first launch, so its mode has to be in place before start().
    setMode(modes[0]);
    // Ten pauses resume and the eleventh is held. The largest index passed to the callback is
    // therefore 9, and modes[10] is the last entry.
    PauseRecorder pauses(modes.size() - 1, [&](size_t i) { setMode(modes[i + 1]); });
    ReverseTunnelSupervisor supervisor(host, sshOptions(pauses));
    supervisor.start(launchOn(18787, 40123));
    ASSERT_TRUE(pauses.waitForPauses(modes.size()));
    EXPECT_THAT(pauses.pauses(), ElementsAre(3s, 6s, 9s, 12s, 15s, 18s, 20s, 20s, 3s, 6s, 9s));
    EXPECT_EQ(launches(), static_cast<int>(modes.size()));
    std::vector<std::string> warnings = logsAt(Level::warning);
    ASSERT_EQ(warnings.size(), modes.size());
    // The seventh warning names the capped pause, not the computed 21 s.
    EXPECT_EQ(warnings[6], "自动穿透隧道连接断开，20 秒后自动重建…");
    supervisor.stop();
}

TEST_F(ReverseTunnelSupervisorTest, AFailedLaunchPausesFiveSecondsAndLeavesTheAttemptCount) {
    setMode("exit");
    // Launches 1 and 3 find no program at the ssh path; 2 and 4 run one that exits at once.
    const fs::path ssh = bin() / "ssh";
    // Pause 0 installs the program for launch 2, pause 1 removes it before launch 3, pause 2
    // installs it again for launch 4, and pause 3 is held.
    PauseRecorder pauses(3, [&](size_t i) {
        if (i % 2 == 0)
            installProgram("ssh");
        else
            fs::remove(ssh);
    });
    ReverseTunnelSupervisor supervisor(host, sshOptions(pauses));
    supervisor.start(launchOn(18787, 40123));
    ASSERT_TRUE(pauses.waitForPauses(4));
    // The failed launches take the fixed 5 s. The two programs that ran and exited count as
    // attempts 1 and 2, giving 3 s and 6 s, so the failure between them neither raises nor resets
    // the count.
    EXPECT_THAT(pauses.pauses(), ElementsAre(5s, 3s, 5s, 6s));
    std::vector<std::string> warnings = logsAt(Level::warning);
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_THAT(warnings[0], StartsWith("穿透隧道启动失败："));
    EXPECT_THAT(warnings[0], ::testing::HasSubstr(ssh.string())) << "the error names the program";
    EXPECT_EQ(warnings[1], "自动穿透隧道连接断开，3 秒后自动重建…");
    EXPECT_THAT(warnings[2], StartsWith("穿透隧道启动失败："));
    EXPECT_TRUE(host.stored().empty());
    supervisor.stop();
}

TEST_F(ReverseTunnelSupervisorTest, StopWithoutAURLEndsTheProgramAndPublishesNothing) {
    installProgram("ssh");
    setMode("url-wait"); // no URL file: it prints no URL and runs on
    PauseRecorder pauses;
    ReverseTunnelSupervisor supervisor(host, sshOptions(pauses));
    supervisor.start(launchOn(18787, 40123));
    // Both conditions are needed: the child writes its pid file some time after it was launched,
    // and the pid is read right after this wait.
    ASSERT_TRUE(eventually([&] { return pidOf(1) != 0 && supervisor.isProgramRunning(); }));
    const pid_t pid = pidOf(1);
    supervisor.stop();
    EXPECT_FALSE(supervisor.isProgramRunning());
    EXPECT_TRUE(eventually([&] { return processGone(pid); })) << "terminated and reaped, its group with it";
    // No tunnel URL was ever set, so there is nothing to withdraw.
    EXPECT_TRUE(host.stored().empty());
    EXPECT_TRUE(pauses.pauses().empty()) << "a stop is no disconnection";
    EXPECT_TRUE(host.logs().empty());
}

TEST_F(ReverseTunnelSupervisorTest, AChildIgnoringSIGTERMIsKilledByStop) {
    installProgram("ssh");
    setURL("https://a1b2c3d4e5f6.lhr.life");
    // This mode publishes a URL and then ignores SIGTERM, so stop() has to go on to SIGKILL.
    setMode("stubborn");
    PauseRecorder pauses;
    ReverseTunnelSupervisor::Options options = sshOptions(pauses);
    // Shortens the grace period between the two signals to keep the test quick.
    options.killAfter = 300ms;
    ReverseTunnelSupervisor supervisor(host, options);
    supervisor.start(launchOn(18787, 40123));
    ASSERT_TRUE(host.waitForStored(1));
    const pid_t pid = pidOf(1);
    ASSERT_NE(pid, 0);

    const auto before = std::chrono::steady_clock::now();
    supervisor.stop();
    // A generous bound above the 300 ms grace period, leaving room for a slow machine while still
    // catching a stop() that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_TRUE(eventually([&] { return processGone(pid); }));
    std::vector<NATTraversalStatus> stored = host.stored();
    // The second entry is the withdrawal: stop() takes back a published URL even when the program
    // had to be killed.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].tunnelEndpointURL, std::nullopt);
    EXPECT_TRUE(pauses.pauses().empty());
}

TEST_F(ReverseTunnelSupervisorTest, AnOverlongLineIsDroppedAndLaterLinesStillMatch) {
    installProgram("ssh");
    setURL("https://a1b2c3d4e5f6.lhr.life");
    setMode("long-line"); // 100000 bytes with "https://dropped-line.lhr.life" at their end
    PauseRecorder pauses;
    ReverseTunnelSupervisor::Options options = sshOptions(pauses);
    // Far below the 100000 bytes of the long line, so that line exceeds the limit before its URL
    // arrives.
    options.maxLineBytes = 4096;
    ReverseTunnelSupervisor supervisor(host, options);
    supervisor.start(launchOn(18787, 40123));
    ASSERT_TRUE(host.waitForStored(1));
    // The URL at the end of the long line fits the ssh pattern too and was printed earlier, so it
    // would be first here if the line had not been dropped.
    EXPECT_EQ(host.stored().front().tunnelEndpointURL, "https://a1b2c3d4e5f6.lhr.life");
    supervisor.stop();
}

// The history is read by position: 0 is the first URL, 1 its withdrawal by the second start(), 2
// the second URL and 3 the idle status after the manager stopped.
TEST_F(ReverseTunnelSupervisorTest, StartingAgainReplacesTheProgramAndItsURL) {
    installProgram("ssh");
    setURL("https://first0000000.lhr.life");
    setMode("url-wait");
    PauseRecorder pauses;
    ReverseTunnelSupervisor supervisor(host, sshOptions(pauses));
    supervisor.start(launchOn(18787, 40123));
    ASSERT_TRUE(host.waitForStored(1));
    const pid_t first = pidOf(1);

    // Written before the second start(), so that the new program finds the new URL.
    setURL("https://second000000.lhr.life");
    supervisor.start(launchOn(18787, 40123, "手动刷新"));
    EXPECT_TRUE(eventually([&] { return processGone(first); })) << "start() stops the previous program first";
    ASSERT_TRUE(host.waitForStored(3));
    std::vector<NATTraversalStatus> stored = host.stored();
    EXPECT_EQ(stored[1].tunnelEndpointURL, std::nullopt);
    EXPECT_EQ(stored[1].state, (NATTraversalStatus::State{NATTraversalStatus::Probing{}}));
    EXPECT_EQ(stored[2].tunnelEndpointURL, "https://second000000.lhr.life");
    ASSERT_TRUE(host.waitForLogs(Level::success, 2));
    EXPECT_THAT(logsAt(Level::success),
                ElementsAre("自动穿透隧道已建立（启动）：https://first0000000.lhr.life",
                            "自动穿透隧道已建立（手动刷新）：https://second000000.lhr.life"));

    // A stopped manager: the program's end restores idle and no restart follows.
    host.setRunning(false);
    endProgram();
    // With the running flag cleared and no mapping, withdrawing the URL leads to idle rather than
    // probing.
    ASSERT_TRUE(host.waitForStored(4));
    EXPECT_EQ(host.stored()[3].state, (NATTraversalStatus::State{NATTraversalStatus::Idle{}}));
    // Polled, because the status is published from the supervisor's side and the running flag need
    // not have changed by the time the test sees it.
    ASSERT_TRUE(eventually([&] { return !supervisor.isProgramRunning(); }));
    supervisor.stop();
    EXPECT_EQ(launches(), 2);
    // With the manager stopped, the supervisor ends without even asking for a pause, so the launch
    // count stays at 2.
    EXPECT_TRUE(pauses.pauses().empty());
}
