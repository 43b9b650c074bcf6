// The system's local network probe: its TCP connection on loopback, its browse where no system bus is there
// and against a real avahi-daemon confined to loopback, and what the permission manager makes of them; and
// the view model handing the manager the probe its embedder chose.
#include "app/services/LocalNetworkProbe.hpp"
#include "app/support/AppTest.hpp"
#include "app/support/ManualScheduler.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "app/viewmodel/ZervaPermissionManager.hpp"
#include "platform/Random.hpp"
#include "server/AvahiEnvironment.hpp"
#include "server/BonjourAdvertiser.hpp"
#include "support/ScopedEnv.hpp"

#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <avahi-common/error.h>
#include <cerrno>

namespace zerva {
namespace {

using testing::ScopedEnv;
// Upper bound in milliseconds for each wait on the event loop. QTest::qWaitFor returns as soon as
// its condition holds, so only a failing test spends the full 20 seconds.
constexpr int kWaitMs = 20000;
// A socket path with nothing behind it. Put into DBUS_SYSTEM_BUS_ADDRESS, it makes the connection
// to the system bus fail at once, whether or not the machine runs a daemon.
const char* const kNoBus = "unix:path=/nonexistent/zerva-test-bus";

// Every event of one run, in order, as "kind" or "kind:value".
struct EventLog {
    QStringList events;
    // The handlers capture this log by pointer, so it has to stay in place and outlive the probe
    // that holds them. A browse failure without a code is logged as "browseFailed:0".
    LocalNetworkProbe::Events handlers() {
        return {[this](const QString& name) { events << "found:" + name; },
                [this](std::optional<int> code) { events << "browseFailed:" + QString::number(code.value_or(0)); },
                [this] { events << "connected"; },
                [this](int error) { events << "connectFailed:" + QString::number(error); }};
    }
};

// Listening without a port lets the system pick a free one. The number is read before the server
// is destroyed, so a later connection to it finds no listener and is refused.
quint16 closedLoopbackPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort(); // free again once the server is gone
}

class SystemLocalNetworkProbe : public test::AppTest {};

TEST_F(SystemLocalNetworkProbe, TheConnectionDecidesBeforeABrowseThatCannotSearch) {
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", kNoBus);
    // Stays in scope for the whole loop: its port must be open while the first case connects, and
    // being held it cannot be handed out again by closedLoopbackPort().
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    // The constant is -26, so the entry reads "browseFailed:-26".
    const QString noDaemon = "browseFailed:" + QString::number(AVAHI_ERR_NO_DAEMON);
    struct Case {
        const char* name;
        std::optional<LocalNetworkProbe::Target> target;
        QStringList events;
    };
    // Expected events are in order: a refused connection is reported before the browse error.
    // Without a target, or with a host name in place of an IPv4 literal, no connection event comes
    // first and the browse error leads.
    const Case cases[] = {
        {"listening", LocalNetworkProbe::Target{"127.0.0.1", listener.serverPort()}, {"connected"}},
        {"refused", LocalNetworkProbe::Target{"127.0.0.1", closedLoopbackPort()},
         {"connectFailed:" + QString::number(ECONNREFUSED), noDaemon}},
        {"no target", std::nullopt, {noDaemon}},
        {"not an IPv4 literal", LocalNetworkProbe::Target{"zerva.invalid", 18787}, {noDaemon}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the probe, so it is destroyed after it and the handlers never write to a
        // dead log.
        EventLog log;
        auto probe = makeSystemLocalNetworkProbe();
        probe->start(c.target, log.handlers());
        EXPECT_TRUE(log.events.isEmpty()) << "nothing is reported inside start()";
        ASSERT_TRUE(QTest::qWaitFor([&] { return log.events.size() >= c.events.size(); }, kWaitMs));
        // Only the leading events are compared, since more may follow the deciding one:
        // "connected" and then "browseFailed:-26" still passes the listening case.
        EXPECT_EQ(log.events.mid(0, c.events.size()), c.events);
    }
}

class SystemProbeUnderThePermissionManager : public test::AppTest {
protected:
    QTemporaryDir dir;
    std::shared_ptr<test::ManualScheduler> clock = std::make_shared<test::ManualScheduler>();

    // The system probe, a clock that never reaches the time limit unless the test says so.
    std::unique_ptr<ZervaPermissionManager> make() {
        // The empty first member leaves the manager with the system probe. The folder check is a
        // fixed answer, so no real folder affects the result.
        ZervaPermissionManager::Probes probes{{}, [] { return FolderStatus{true, true, true}; }, clock};
        return std::make_unique<ZervaPermissionManager>(dir.filePath("desktop.conf"), probes);
    }
    static GatewayFacts loopbackGateway() {
        GatewayFacts facts;
        facts.serverRunning = true;
        facts.lanHost = "127.0.0.1"; // no connection: the browse alone decides
        return facts;
    }
    // A missing row throws, which fails the test, so callers need no check of their own.
    static const PermissionItem& localNetworkRow(const ZervaPermissionManager& m) {
        for (const PermissionItem& item : m.items())
            if (item.kind == PermissionKind::localNetwork) return item;
        throw std::runtime_error("no local network row");
    }
    // Call it after refresh(): any state other than probing counts as settled, success or failure
    // alike. The wait runs the event loop, which delivers the probe's events.
    static bool settles(const ZervaPermissionManager& m) {
        return QTest::qWaitFor(
            [&] { return m.localNetworkProbeState().kind != LocalNetworkProbeState::Kind::probing; }, kWaitMs);
    }
};

TEST_F(SystemProbeUnderThePermissionManager, WithoutASystemBusTheBrowseErrorSettlesBeforeTheTimeLimit) {
    // Without a daemon the row says what to start, not only the code.
    const QString kNoDaemonHint = QStringLiteral("：avahi-daemon 未运行，手机无法通过局域网自动发现本机；启动 avahi-daemon 后点「重新探测局域网」。");
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", kNoBus);
    auto m = make();
    m->refresh(loopbackGateway(), false, true);
    ASSERT_TRUE(settles(*m));
    EXPECT_EQ(m->localNetworkProbeState(),
              LocalNetworkProbeState::unavailable("探测返回错误（" + QString::number(AVAHI_ERR_NO_DAEMON) + "）" +
                                                 kNoDaemonHint));
    // The code is spelled out here, so the text the user reads is pinned independently of the
    // constant used above.
    EXPECT_EQ(localNetworkRow(*m).detailNote, "探测返回错误（-26）" + kNoDaemonHint);
    EXPECT_FALSE(m->localNetworkConfirmed());
}

class SystemProbeWithAvahi : public testing::WithAvahiEnvironment<SystemProbeUnderThePermissionManager> {};

TEST_F(SystemProbeWithAvahi, AGatewayAdvertisedOnTheLinkIsFound) {
    // Lives to the end of the test, so the service is still advertised while the browse runs.
    BonjourAdvertiser advertiser;
    advertiser.start({"0f8fad5b-d9cb-469f-a165-70867728950e",
                      "zerva-probe-" + Random::string(8, "abcdefghijklmnopqrstuvwxyz"), 18787, false, 1,
                      std::nullopt, std::nullopt},
                     8085);
    auto m = make();
    m->refresh(loopbackGateway(), false, true);
    ASSERT_TRUE(settles(*m));
    // Any gateway on the link will do, the test's own or one that an end-to-end test advertises.
    EXPECT_EQ(m->localNetworkProbeState().kind, LocalNetworkProbeState::Kind::verified);
    // Only the start is compared, because the name in the brackets may be that of another gateway.
    EXPECT_TRUE(m->localNetworkProbeState().text.startsWith("局域网 Bonjour 广播与发现已通过（"))
        << m->localNetworkProbeState().text.toStdString();
    EXPECT_EQ(localNetworkRow(*m).state, PermissionState::granted);
    EXPECT_TRUE(m->localNetworkConfirmed());
}

class ViewModelLocalNetworkProbe : public test::ViewModelTest {};

TEST_F(ViewModelLocalNetworkProbe, TheViewModelsProbeOptionReachesThePermissionManager) {
    // Keeps the handlers of each start, so the test can report a result later by its own hand.
    struct Started {
        std::optional<LocalNetworkProbe::Target> target;
        LocalNetworkProbe::Events events;
    };
    // Shared between the test, the factory and each probe, so the record stays readable even after
    // the manager drops a probe.
    auto started = std::make_shared<std::vector<Started>>();
    // Records the call and reports nothing, so no outcome arises until the test calls a handler.
    class Recorded final : public LocalNetworkProbe {
    public:
        explicit Recorded(std::shared_ptr<std::vector<Started>> runs) : runs_(std::move(runs)) {}
        void start(std::optional<Target> target, Events events) override {
            runs_->push_back({std::move(target), std::move(events)});
        }

    private:
        std::shared_ptr<std::vector<Started>> runs_;
    };
    ZervaViewModel::Options options;
    options.localNetworkProbe = [started] { return std::make_unique<Recorded>(started); };
    test::TestViewModel t(std::move(options));
    t.vm->setIsServerRunning(true);
    // Counted after the server is marked running, so a probe started by that change is not taken
    // for the one the refresh must start.
    const size_t before = started->size();
    t.vm->refreshPermissions(false, true);
    ASSERT_EQ(started->size(), before + 1);
    // Called directly, with no wait after it: the manager has to update its state within the
    // handler. The name given here must come back inside the brackets of the verified text.
    started->back().events.found("书房的电脑");
    EXPECT_EQ(t.vm->permissionManager().localNetworkProbeState(),
              LocalNetworkProbeState::verified("局域网 Bonjour 广播与发现已通过（书房的电脑）"));
}

} // namespace
} // namespace zerva
