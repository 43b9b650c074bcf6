// The mDNS browse: against a real avahi-daemon confined to loopback, services published by the engine's
// own advertiser are found; where no daemon or no system bus is there, the browse fails at once.
#include "platform/AvahiServiceBrowse.hpp"
#include "platform/Random.hpp"
#include "server/AvahiEnvironment.hpp"
#include "server/BonjourAdvertiser.hpp"

#include <algorithm>
#include <avahi-common/error.h>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

namespace zerva::testing {
namespace {

constexpr auto kWait = std::chrono::seconds(20);

// Records what one browse reports; outlives the browse it serves.
class BrowseRecorder {
public:
    AvahiServiceBrowse::Events events() {
        return {[this](const std::string& name) {
                    std::lock_guard lock(mutex_);
                    names_.push_back(name);
                    changed_.notify_all();
                },
                [this](int code) {
                    std::lock_guard lock(mutex_);
                    failures_.push_back(code);
                    changed_.notify_all();
                }};
    }
    bool waitForName(const std::string& name) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return count(name) > 0; });
    }
    bool waitForFailure() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return !failures_.empty(); });
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        return names_;
    }
    std::vector<int> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    long count(const std::string& name) const { return std::count(names_.begin(), names_.end(), name); }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    std::vector<int> failures_;
};

std::string uniqueName() {
    return "zerva-browse-" + Random::string(8, "abcdefghijklmnopqrstuvwxyz");
}

bool mapped(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(library) != std::string::npos;
}

// Runs in a child process, so that no earlier test has loaded the Avahi client library already.
void browseWithoutSystemBus() {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zerva-test-bus", 1);
    auto check = [](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "check failed: %s\n", what);
            std::_Exit(1);
        }
    };
    BrowseRecorder recorder;
    {
        AvahiServiceBrowse browse(std::string(BonjourAdvertiser::kServiceType),
                                  std::string(BonjourAdvertiser::kDomain), recorder.events());
        check(recorder.waitForFailure(), "a failure is reported");
    }
    check(recorder.failures() == std::vector<int>{AVAHI_ERR_NO_DAEMON}, "one failure: no daemon");
    check(recorder.names().empty(), "nothing found");
    check(!mapped("libavahi-client"), "the Avahi client library is not loaded for that answer");

    // A browse destroyed by its own event: the destructor returns, and the thread ends by itself.
    std::promise<void> assigned, destroyed;
    std::shared_future<void> gate = assigned.get_future().share();
    std::unique_ptr<AvahiServiceBrowse> browse;
    browse = std::make_unique<AvahiServiceBrowse>("_zerva._tcp.", "local.",
                                                  AvahiServiceBrowse::Events{nullptr, [&](int) {
                                                                                 gate.wait();
                                                                                 browse.reset();
                                                                                 destroyed.set_value();
                                                                             }});
    assigned.set_value();
    check(destroyed.get_future().wait_for(kWait) == std::future_status::ready, "destroyed from its event");
    check(!browse, "gone");
    std::_Exit(0);
}

TEST(AvahiServiceBrowseWithoutBus, FailsAtOnceWithoutLoadingTheClientLibrary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(browseWithoutSystemBus(), ::testing::ExitedWithCode(0), "");
}

class AvahiServiceBrowseTest : public WithAvahiEnvironment<> {};

BonjourAdvertiser::Announcement announcement(std::string name) {
    return {
        "0f8fad5b-d9cb-469f-a165-70867728950e", std::move(name), 18787, false, 1, std::nullopt, std::nullopt};
}

// One test: the suite starts its own bus and daemon, and each test of a suite is a process of its own.
TEST_F(AvahiServiceBrowseTest, FindsPublishedServicesStopsWhenDestroyedAndFailsWithoutTheDaemon) {
    BonjourAdvertiser first;
    const std::string firstName = uniqueName();
    first.start(announcement(firstName), 8083);

    BrowseRecorder kept, dropped;
    auto keptBrowse = std::make_unique<AvahiServiceBrowse>("_zerva._tcp.", "local.", kept.events());
    auto droppedBrowse = std::make_unique<AvahiServiceBrowse>("_zerva._tcp", "local", dropped.events());
    ASSERT_TRUE(kept.waitForName(firstName)) << "the advertised service was not found";
    ASSERT_TRUE(dropped.waitForName(firstName)) << "a type without the final dot was not browsed";
    auto names = kept.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), firstName), 1) << "one name, one event";
    EXPECT_TRUE(kept.failures().empty());

    // A destroyed browse hears nothing of a service that the running one finds.
    droppedBrowse.reset();
    BonjourAdvertiser second;
    const std::string secondName = uniqueName();
    second.start(announcement(secondName), 8084);
    ASSERT_TRUE(kept.waitForName(secondName));
    names = dropped.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), secondName), 0);
    EXPECT_TRUE(dropped.failures().empty());

    // The daemon goes away under a running browse: its last event is a failure.
    environment_->stopAvahi();
    ASSERT_TRUE(kept.waitForFailure());
    EXPECT_EQ(kept.failures().size(), 1u);
    EXPECT_LT(kept.failures()[0], 0);

    // The bus is there but no daemon owns its name: the failure comes at once.
    BrowseRecorder late;
    {
        AvahiServiceBrowse browse("_zerva._tcp.", "local.", late.events());
        ASSERT_TRUE(late.waitForFailure());
    }
    EXPECT_EQ(late.failures(), std::vector<int>{AVAHI_ERR_NO_DAEMON});
    EXPECT_TRUE(late.names().empty());
}

} // namespace
} // namespace zerva::testing
