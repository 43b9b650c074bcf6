// The mDNS advertisement against a real avahi-daemon confined to loopback (checked with avahi-browse), and
// the failure path where no daemon can be reached.
#include "core/net/NetworkInfo.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"
#include "server/AvahiEnvironment.hpp"
#include "server/BonjourAdvertiser.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace zerva::testing {
namespace {

using ::testing::HasSubstr;
using State = std::pair<bool, std::optional<int>>;

// Records what the advertiser reports and lets the test wait for it.
class Recorder {
public:
    explicit Recorder(BonjourAdvertiser& advertiser) {
        advertiser.setOnPublishStateChange([this](bool published, std::optional<int> code) {
            std::lock_guard lock(mutex_);
            states_.emplace_back(published, code);
            changed_.notify_all();
        });
        advertiser.setOnLog([this](const PylonLogEntry& entry) {
            std::lock_guard lock(mutex_);
            logs_.push_back(entry);
            changed_.notify_all();
        });
    }
    bool waitForStates(size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return states_.size() >= n; });
    }
    std::vector<State> states() {
        std::lock_guard lock(mutex_);
        return states_;
    }
    std::vector<PylonLogEntry> logs() {
        std::lock_guard lock(mutex_);
        return logs_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<State> states_;
    std::vector<PylonLogEntry> logs_;
};

struct BrowsedService {
    std::string name;
    int port = 0;
    std::map<std::string, std::string> txt;
};

// "=;lo;IPv4;NAME;_zerva._tcp;local;HOST;ADDRESS;PORT;"k=v" "k2=v2""
std::optional<BrowsedService> findService(const std::string& browseOutput, const std::string& name) {
    for (const std::string& line : Text::split(browseOutput, '\n')) {
        auto fields = Text::split(line, ';');
        if (fields.size() < 10 || fields[0] != "=" || fields[3] != name) continue;
        BrowsedService service{name, std::stoi(fields[8]), {}};
        std::string txt = line.substr(line.find(';' + fields[8] + ';') + fields[8].size() + 2);
        for (size_t at = txt.find('"'); at != std::string::npos; at = txt.find('"', at)) {
            size_t end = txt.find('"', at + 1);
            if (end == std::string::npos) break;
            std::string item = txt.substr(at + 1, end - at - 1);
            size_t eq = item.find('=');
            if (eq != std::string::npos) service.txt[item.substr(0, eq)] = item.substr(eq + 1);
            at = end + 1;
        }
        return service;
    }
    return std::nullopt;
}

BonjourAdvertiser::Announcement announcement(std::string name) {
    return {
        "0f8fad5b-d9cb-469f-a165-70867728950e", std::move(name), 18787, false, 2, std::nullopt, std::nullopt};
}

std::string uniqueName() {
    return "zerva-test-" + Random::string(8, "abcdefghijklmnopqrstuvwxyz");
}

TEST(BonjourTXTRecord, AnnouncedFacts) {
    auto record = BonjourAdvertiser::txtRecord(
        {"0f8fad5b-d9cb-469f-a165-70867728950e", "桌面", 1, true, 3, std::nullopt, std::nullopt}, 8080,
        "192.168.1.20");
    EXPECT_EQ(record,
              (std::map<std::string, std::string>{{"pylon_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                                                  {"name", "桌面"},
                                                  {"version", "1.0"},
                                                  {"port", "8080"},
                                                  {"auth", "none"},
                                                  {"agents", "3"},
                                                  {"host", "192.168.1.20"}}));
    EXPECT_EQ(BonjourAdvertiser::txtRecord(announcement("x"), 1, "h").at("auth"), "token");
}

// Runs in a child process: the D-Bus library reads the system bus address once per process, so the
// unreachable address must not leak into the tests that talk to the real daemon.
void publishWithoutReachableDaemon() {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zerva-test-bus", 1);
    auto check = [](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "check failed: %s\n", what);
            std::_Exit(1);
        }
    };
    BonjourAdvertiser advertiser;
    Recorder recorder(advertiser);
    advertiser.start(announcement(uniqueName()));
    check(recorder.waitForStates(2), "two reports");
    auto states = recorder.states();
    check(states[0] == State{false, std::nullopt}, "withdrawn first");
    check(!states[1].first && states[1].second && *states[1].second < 0, "failure with an error code");
    check(advertiser.lastErrorCode() == states[1].second, "lastErrorCode holds the code");
    check(!advertiser.isPublishing(), "not publishing");
    auto logs = recorder.logs();
    check(logs.size() == 1 && logs[0].level == PylonLogEntry::Level::warning && logs[0].source == "Bonjour" &&
              Text::startsWith(logs[0].message, "广播未成功："),
          "one warning line");
    advertiser.stop();
    check(recorder.waitForStates(3), "stop reports");
    check(recorder.states()[2] == State{false, std::nullopt}, "stop reports (false, none)");
    check(!advertiser.lastErrorCode(), "stop clears lastErrorCode");
    std::_Exit(0);
}

TEST(BonjourAdvertiserWithoutDaemon, FailureIsReportedThroughTheCallback) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(publishWithoutReachableDaemon(), ::testing::ExitedWithCode(0), "");
}

// In a child process, as above. The bus socket's folder does not exist at first; once the socket is there
// the advertiser connects to it without waiting for a retry of its own.
void connectWhenTheBusAppears(const std::string& folder) {
    const std::string socketPath = folder + "/later/system_bus_socket";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socketPath).c_str(), 1);
    BonjourAdvertiser advertiser;
    Recorder recorder(advertiser);
    advertiser.start(announcement(uniqueName()));
    if (!recorder.waitForStates(2)) std::_Exit(2);
    ::mkdir((folder + "/later").c_str(), 0700);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 4) != 0)
        std::_Exit(3);
    pollfd ready{listener, POLLIN, 0};
    // The bus library's connection: nothing answers it, which the advertiser reports as a failure.
    std::_Exit(::poll(&ready, 1, 20000) == 1 ? 0 : 4);
}

TEST(BonjourAdvertiserWithoutDaemon, ConnectsOnceTheBusSocketAppears) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char folder[] = "/tmp/zerva-bus-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    EXPECT_EXIT(connectWhenTheBusAppears(folder), ::testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(folder);
}

// avahi-browse answers from the daemon's cache, which forgets a withdrawn service about a second after
// its goodbye: probe until it is gone or the deadline passes.
bool withdrawnWithin(const std::string& name, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
        if (!findService(AvahiEnvironment::browse(), name)) return true;
    return false;
}

class BonjourAdvertiserTest : public WithAvahiEnvironment<> {};

// One test: every test process starts the bus and the daemon anew, and takes its turn for them.
TEST_F(BonjourAdvertiserTest, PublishesRepublishesAndWithdraws) {
    {
        BonjourAdvertiser advertiser;
        Recorder recorder(advertiser);
        const std::string name = uniqueName();
        advertiser.start(announcement(name), 8080);
        ASSERT_TRUE(recorder.waitForStates(2));
        EXPECT_EQ(recorder.states(), (std::vector<State>{{false, std::nullopt}, {true, std::nullopt}}));
        EXPECT_TRUE(advertiser.isPublishing());
        auto logs = recorder.logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].level, PylonLogEntry::Level::info);
        EXPECT_EQ(logs[0].message, "已发布局域网广播 _zerva._tcp (" + name + ":8080)");

        auto service = findService(AvahiEnvironment::browse(), name);
        ASSERT_TRUE(service) << "not found by avahi-browse";
        EXPECT_EQ(service->port, 8080);
        EXPECT_EQ(service->txt,
                  BonjourAdvertiser::txtRecord(announcement(name), 8080, NetworkInfo::preferredLANHost()));
        EXPECT_EQ(service->txt["port"], "8080");
        EXPECT_EQ(service->txt["agents"], "2");
        EXPECT_EQ(service->txt["pylon_id"], "0F8FAD5B-D9CB-469F-A165-70867728950E");
    }
    {
        BonjourAdvertiser advertiser;
        Recorder recorder(advertiser);
        const std::string name = uniqueName();
        advertiser.start(announcement(name), 0); // no override: the configured port
        ASSERT_TRUE(recorder.waitForStates(2));
        auto announced = announcement(name);
        announced.allowLANNoAuth = true;
        advertiser.start(announced, -1);
        ASSERT_TRUE(recorder.waitForStates(4));
        EXPECT_EQ(
            recorder.states(),
            (std::vector<State>{
                {false, std::nullopt}, {true, std::nullopt}, {false, std::nullopt}, {true, std::nullopt}}));
        auto service = findService(AvahiEnvironment::browse(), name);
        ASSERT_TRUE(service);
        EXPECT_EQ(service->port, 18787);
        EXPECT_EQ(service->txt["auth"], "none");

        advertiser.stop();
        ASSERT_TRUE(recorder.waitForStates(5));
        EXPECT_EQ(recorder.states().back(), (State{false, std::nullopt}));
        EXPECT_FALSE(advertiser.isPublishing());
        // Generous: while the end-to-end daemons publish to the same avahi-daemon, it can take long to
        // process the goodbye.
        EXPECT_TRUE(withdrawnWithin(name, std::chrono::seconds(45))) << "still announced after stop";

        advertiser.stop(); // nothing published: still reported
        ASSERT_TRUE(recorder.waitForStates(6));
        EXPECT_EQ(recorder.states().back(), (State{false, std::nullopt}));
    }
    {
        // The daemon restarts under a published service, then starts only after the advertiser did: both
        // times the service comes back by itself.
        BonjourAdvertiser advertiser;
        Recorder recorder(advertiser);
        const std::string name = uniqueName();
        advertiser.start(announcement(name), 8081);
        ASSERT_TRUE(recorder.waitForStates(2));
        ASSERT_TRUE(advertiser.isPublishing());

        environment_->stopAvahi();
        ASSERT_TRUE(recorder.waitForStates(3));
        EXPECT_FALSE(recorder.states()[2].first);
        EXPECT_FALSE(advertiser.isPublishing());
        ASSERT_TRUE(environment_->startAvahi());
        ASSERT_TRUE(recorder.waitForStates(4, std::chrono::seconds(30)));
        EXPECT_EQ(recorder.states()[3], (State{true, std::nullopt}));
        EXPECT_TRUE(findService(AvahiEnvironment::browse(), name)) << "not announced after the restart";

        environment_->stopAvahi();
        BonjourAdvertiser late;
        Recorder lateRecorder(late);
        const std::string lateName = uniqueName();
        late.start(announcement(lateName), 8082);
        ASSERT_TRUE(lateRecorder.waitForStates(2));
        EXPECT_FALSE(lateRecorder.states()[1].first);
        EXPECT_TRUE(lateRecorder.states()[1].second.has_value());
        ASSERT_TRUE(environment_->startAvahi());
        ASSERT_TRUE(lateRecorder.waitForStates(3, std::chrono::seconds(30)));
        EXPECT_EQ(lateRecorder.states()[2], (State{true, std::nullopt}));
        EXPECT_TRUE(late.isPublishing());
        auto service = findService(AvahiEnvironment::browse(), lateName);
        ASSERT_TRUE(service) << "a daemon that started later never announced it";
        EXPECT_EQ(service->port, 8082);
        ASSERT_TRUE(recorder.waitForStates(6, std::chrono::seconds(30))); // the first one came back again
        EXPECT_EQ(recorder.states().back(), (State{true, std::nullopt}));
    }
}

} // namespace
} // namespace zerva::testing
