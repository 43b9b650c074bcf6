// The view model's state: status texts, derived notifications, the run log, the tab names.
#include "app/support/ViewModelFixture.hpp"
#include "core/net/NATTraversalManager.hpp"
#include "core/router/ZervaRouter.hpp"

#include <QJsonDocument>
#include <QSignalSpy>
#include <thread>

namespace zerva {
namespace {

using test::TestViewModel;
using test::waitFor;
using ViewModelState = test::ViewModelTest;

TEST_F(ViewModelState, StatusTextsFollowServerRelayAndSockets) {
    struct Case {
        bool server, relay;
        int sockets;
        const char* summary;
        const char* compact;
    };
    // A stopped server outranks the other two inputs: the first row has a relay and 3 sockets and
    // still reads as paused. With the server running, the summary carries the device count once
    // there are sockets, while the compact text never shows a number.
    const Case cases[] = {
        {false, true, 3, "已暂停", "已暂停"},
        {false, false, 0, "已暂停", "已暂停"},
        {true, true, 0, "已就绪 · 远程加密在线", "远程加密"},
        {true, true, 2, "已连接 · 2 台设备 · 远程加密", "远程加密"},
        {true, false, 0, "已就绪 · 局域网待命", "已就绪"},
        {true, false, 1, "已连接 · 1 台设备", "已连接"},
    };
    TestViewModel t;
    for (const Case& c : cases) {
        // One view model serves all rows, so each row sets all three inputs; otherwise a value
        // from the row before would leak into the next.
        t.vm->setIsServerRunning(c.server);
        t.vm->setIsE2EERelayConnected(c.relay);
        t.vm->setActiveWSConnections(c.sockets);
        EXPECT_EQ(t.vm->humanStatusSummary(), QString::fromUtf8(c.summary)) << c.summary;
        EXPECT_EQ(t.vm->humanCompactStatus(), QString::fromUtf8(c.compact)) << c.compact;
    }
}

TEST_F(ViewModelState, DerivedPropertiesNotifyWhenAnInputChanges) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    // Both changed copies are made before the table and outlive the loop, since the lambdas
    // capture them by reference.
    ZervaConfig portChanged = vm.config();
    portChanged.port += 1;
    NATTraversalStatus probing = vm.natStatus();
    probing.state = NATTraversalStatus::Probing{};
    struct Case {
        const char* derived;
        std::function<void()> change;
    };
    // The rows share one view model and its state carries over, so toggles and increments start
    // from the current value and are real changes each time. The two address rows use different
    // addresses for the same reason: setting the same list twice would not be a change.
    const Case cases[] = {
        {"humanStatusSummary", [&] { vm.setIsServerRunning(!vm.isServerRunning()); }},
        {"humanStatusSummary", [&] { vm.setActiveWSConnections(vm.activeWSConnections() + 1); }},
        {"humanStatusSummary", [&] { vm.setIsE2EERelayConnected(!vm.isE2EERelayConnected()); }},
        {"humanCompactStatus", [&] { vm.setIsServerRunning(!vm.isServerRunning()); }},
        {"humanCompactStatus", [&] { vm.setActiveWSConnections(vm.activeWSConnections() + 1); }},
        {"humanCompactStatus", [&] { vm.setIsE2EERelayConnected(!vm.isE2EERelayConnected()); }},
        {"pairingURI", [&] { vm.setLanAddresses({NetworkAddressInfo("eth0", "10.0.0.5", false)}); }},
        {"pairingURI", [&] { vm.setConfig(portChanged); }},
        {"pairingURI", [&] { vm.setNatStatus(probing); }},
        {"pairingQRSource", [&] { vm.setLanAddresses({NetworkAddressInfo("eth0", "10.0.0.6", false)}); }},
        {"liveSpaceAgentCount",
         [&] {
             vm.setAllSpaceLiveAgents({{"room", {SpaceLiveAgentState{}}}});
         }},
    };
    for (const Case& c : cases) {
        const QMetaObject& meta = ZervaViewModel::staticMetaObject;
        // A misspelled name gives index -1 and an invalid property, which has no notify signal, so
        // the assertion below stops the test.
        const QMetaProperty property = meta.property(meta.indexOfProperty(c.derived));
        ASSERT_TRUE(property.hasNotifySignal()) << c.derived;
        QSignalSpy spy(&vm, property.notifySignal());
        c.change();
        // The spy is new for each row and no event loop runs between the change and this check, so
        // the signal has to be emitted during the setter, and exactly once: a missing and a
        // doubled notification both fail.
        EXPECT_EQ(spy.count(), 1) << c.derived;
    }
}

TEST_F(ViewModelState, LogKeepsTheNewest300FromWorkerThreadsNewestFirst) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    std::shared_ptr<ZervaRouter> router = vm.router();
    std::shared_ptr<NATTraversalManager> nat = vm.natManager();
    // Two threads with 150 lines each, 5 main-thread lines and the final one make 306, enough to
    // push the oldest out of a log of 300.
    constexpr int kPerThread = 150;
    std::thread routerLines([&] {
        for (int i = 0; i < kPerThread; ++i)
            router->log(PylonLogEntry::Level::info, "Test", "router " + std::to_string(i));
    });
    std::thread natLines([&] {
        for (int i = 0; i < kPerThread; ++i)
            nat->log(PylonLogEntry::Level::info, "nat " + std::to_string(i));
    });
    // Runs while both workers may still be logging, so main-thread lines can land between theirs.
    for (int i = 0; i < 5; ++i)
        vm.appendLog(PylonLogEntry::Level::info, "Main", "main " + std::to_string(i));
    routerLines.join();
    natLines.join();
    // Posted after every worker line, so it is the newest once it arrives.
    router->log(PylonLogEntry::Level::success, "Test", "last");
    ASSERT_TRUE(waitFor([&] { return !vm.logs().empty() && vm.logs().front().message == "last"; }));

    ASSERT_EQ(vm.logs().size(), ZervaViewModel::kMaxLogEntries);
    // Each sender's lines are newest first and only its oldest are gone.
    for (const std::string prefix : {"router ", "nat "}) {
        std::vector<int> numbers;
        // rfind with position 0 is a starts-with test: "router 149" yields 149, while the "main"
        // lines and "last" match neither prefix.
        for (const PylonLogEntry& entry : vm.logs())
            if (entry.message.rfind(prefix, 0) == 0)
                numbers.push_back(std::stoi(entry.message.substr(prefix.size())));
        ASSERT_FALSE(numbers.empty()) << prefix;
        EXPECT_EQ(numbers.front(), kPerThread - 1) << prefix;
        // Newest first means 149, 148, 147 and so on. A step other than one down would show a line
        // lost or reordered in the middle; lines dropped for age only shorten the tail.
        for (size_t i = 1; i < numbers.size(); ++i)
            EXPECT_EQ(numbers[i], numbers[i - 1] - 1) << prefix;
    }
}

TEST_F(ViewModelState, RouterLinesRecountSocketsAndNATLinesDoNot) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    auto sink = std::make_shared<test::RecordingSink>();
    vm.router()->registerWebSocket(sink, std::nullopt, std::nullopt); // logs the connection
    ASSERT_TRUE(waitFor([&] { return vm.activeWSConnections() == 1; }));
    ASSERT_FALSE(sink->sent().empty()) << "the phone got its settings snapshot";

    // As no line is logged here, the view model's count stays at 1 although the socket is gone.
    // That stale value is what tells the two kinds of line apart: the NAT line must leave it at 1,
    // the router line must bring it to 0.
    vm.router()->unregisterWebSocket(sink->connectionID()); // says nothing
    vm.natManager()->log(PylonLogEntry::Level::info, "nat line");
    // The count is read only once the NAT line has arrived; checked earlier, it would be 1 whether
    // or not such lines cause a recount.
    ASSERT_TRUE(waitFor([&] { return !vm.logs().empty() && vm.logs().front().message == "nat line"; }));
    EXPECT_EQ(vm.activeWSConnections(), 1);

    vm.router()->log(PylonLogEntry::Level::info, "Test", "router line");
    ASSERT_TRUE(waitFor([&] { return !vm.logs().empty() && vm.logs().front().message == "router line"; }));
    EXPECT_EQ(vm.activeWSConnections(), 0);
}

TEST_F(ViewModelState, TheConfigurationPagesSeeHoldsNoAccountTokenOrRelayKey) {
    TestViewModel t;
    ZervaConfig signedIn = t.vm->config();
    signedIn.accountSync.serverURL = "http://127.0.0.1:9";
    signedIn.accountSync.email = "a@b.test";
    signedIn.accountSync.accessToken = "pylon_at_secret-access";
    signedIn.accountSync.refreshToken = "pylon_rt_secret-refresh";
    t.vm->setConfig(signedIn);
    // Read by property name through the meta-object, the way a page gets it, and not through the
    // C++ getter, which returns the full config.
    const QVariantMap page = t.vm->property("config").toMap();
    const QVariantMap account = page.value("accountSync").toMap();
    // These two positive checks show that the account did reach the map, so the missing keys below
    // are not just the result of an empty one.
    EXPECT_TRUE(account.value("isSignedIn").toBool());
    EXPECT_EQ(account.value("email").toString(), "a@b.test");
    EXPECT_FALSE(account.contains("accessToken"));
    EXPECT_FALSE(account.contains("refreshToken"));
    EXPECT_FALSE(page.contains("e2eePrivateKeyBase64"));
    // Searching the whole map as text also finds a token that turns up under another key or deeper
    // in the structure.
    const QString everything = QString::fromUtf8(QJsonDocument::fromVariant(page).toJson());
    EXPECT_FALSE(everything.contains("secret-access") || everything.contains("secret-refresh"));
}

TEST_F(ViewModelState, TabsAreKnownByTheirExactRawValue) {
    EXPECT_EQ(ZervaViewModel::sidebarTabFrom("Agents"), ZervaViewModel::SidebarTab::agents);
    // The lookup is case-sensitive, and a text that matches no tab gives nullopt instead of a
    // fallback tab.
    EXPECT_EQ(ZervaViewModel::sidebarTabFrom("agents"), std::nullopt);
    // The raw value is the tab's stored text and need not resemble the enumerator's name.
    EXPECT_EQ(ZervaViewModel::sidebarTabFrom("活动与守护"), ZervaViewModel::SidebarTab::workspaces);
    EXPECT_EQ(ZervaViewModel::chatSubmodeFrom("空间"), ZervaViewModel::ChatSubmode::spaces);
    TestViewModel t;
    EXPECT_EQ(t.vm->selectedTab(), "总览");
    EXPECT_EQ(t.vm->chatSubmode(), "单聊");
}

} // namespace
} // namespace zerva
