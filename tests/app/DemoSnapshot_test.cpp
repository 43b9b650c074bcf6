// The demonstration state of the screenshot set: what it holds, that it starts, stores and sends nothing,
// and that the pages drawn over it show it (the account card, the chat tab, the agents). The review shots that
// the screenshot set leaves out (the chat page's states, the sheets, the agents page's cards) are drawn here,
// beside the test program (review/). The program's own demonstration set, its QR code included, is checked in
// Snapshot_test.cpp.
#include "app/presenters/SidebarModel.hpp"
#include "app/qml/DesktopEngine.hpp"
#include "app/services/AppearanceStore.hpp"
#include "app/services/SnapshotRenderer.hpp"
#include "app/support/FakeUpdateService.hpp"
#include "app/support/FixedColorScheme.hpp"
#include "app/support/ManualScheduler.hpp"
#include "app/support/RecordingLinkOpener.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "app/viewmodel/ZervaPermissionManager.hpp"
#include "core/storage/ConfigStore.hpp"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <fstream>
#include <sstream>

namespace zerva {
namespace {

using namespace std::chrono_literals;
using test::TestViewModel;
using DemoSnapshot = test::ViewModelTest;

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lets queued work and timers run for a while, as the screenshot run does before it draws.
void settle(std::chrono::milliseconds time = 600ms) {
    QTest::qWait(static_cast<int>(time.count()));
}

const AgentProfile* agentOfKind(const ZervaConfig& config, AgentKind kind) {
    const auto it = std::find_if(config.agents.begin(), config.agents.end(),
                                 [&](const AgentProfile& a) { return a.kind == kind; });
    return it == config.agents.end() ? nullptr : &*it;
}

TEST_F(DemoSnapshot, HoldsTheFixedGatewayAndStartsStoresOrProbesNothing) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    const std::filesystem::path configFile = home.dataRoot() / "config.json";
    const std::string storedBefore = fileText(configFile);
    ASSERT_FALSE(storedBefore.empty());

    const Timestamp before = Dates::now();
    vm.bootstrapDemoSnapshot();
    const Timestamp after = Dates::now();
    // The made-up account is never asked for: its token stays in the process, its answers change nothing.
    int refreshed = 0;
    vm.refreshAccountProfile([&] { ++refreshed; });
    vm.refreshAccountSessions([&] { ++refreshed; });
    EXPECT_EQ(refreshed, 2);

    EXPECT_TRUE(vm.isDemoSnapshot());
    EXPECT_TRUE(vm.isServerRunning());
    EXPECT_TRUE(vm.isBonjourPublished());
    EXPECT_EQ(vm.activeWSConnections(), 1);
    EXPECT_EQ(vm.humanStatusSummary(), "已连接 · 1 台设备");

    const ZervaConfig& config = vm.config();
    EXPECT_EQ(config.pylonID, "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(config.pairingToken, "zrv_mock_51be07a3c9f2d846");
    EXPECT_EQ(config.defaultAgentID, "codex");
    EXPECT_EQ(config.workspaces, (std::vector<std::string>{"/home/deskuser/Projects/acme-api",
                                                           "/home/deskuser/Projects/edge-router",
                                                           "/home/deskuser/Projects/web-console"}));
    EXPECT_TRUE(config.accountSync.isSignedIn());
    EXPECT_EQ(config.accountSync.displayName, "Deskuser");
    EXPECT_TRUE(config.enableBuiltInAgentAndChatUI);
    EXPECT_FALSE(config.e2eePrivateKeyBase64.empty());

    // The eight installed kinds, in the default profiles' order; every other profile not found here.
    ASSERT_EQ(config.agents.size(), AgentProfile::defaultProfiles().size());
    const AgentKind shown[] = {AgentKind::codex,  AgentKind::claudeCode, AgentKind::antigravity, AgentKind::opencode,
                               AgentKind::cursor, AgentKind::geminiCLI,  AgentKind::gpt,         AgentKind::claudeAI};
    for (const AgentProfile& agent : config.agents) {
        const bool demo = std::find(std::begin(shown), std::end(shown), agent.kind) != std::end(shown);
        EXPECT_EQ(agent.enabled, demo) << agent.id;
        EXPECT_EQ(agent.detected, demo) << agent.id;
        EXPECT_EQ(agent.statusNote, demo ? "已就绪" : "未在本机检测到") << agent.id;
        if (!demo) {
            EXPECT_TRUE(agent.binaryPath.empty()) << agent.id;
        }
    }
    const AgentProfile* codex = agentOfKind(config, AgentKind::codex);
    ASSERT_NE(codex, nullptr);
    EXPECT_EQ(codex->binaryPath, "/usr/local/bin/" + codex->id);
    EXPECT_EQ(codex->version, "0.18.0");
    EXPECT_EQ(codex->availableModels, (std::vector<std::string>{"gpt-5.2-codex", "gpt-5.2", "o4-mini"}));
    // A desktop app is found by its desktop entry on Linux.
    const AgentProfile* gpt = agentOfKind(config, AgentKind::gpt);
    ASSERT_NE(gpt, nullptr);
    ASSERT_FALSE(gpt->supportsWorkspaces);
    EXPECT_EQ(gpt->binaryPath, "/usr/share/applications/" + gpt->id + ".desktop");

    ASSERT_EQ(vm.lanAddresses().size(), 2u);
    EXPECT_EQ(vm.lanAddresses()[1].interfaceName, "tailscale0");
    EXPECT_TRUE(vm.lanAddresses()[1].isTailscale);
    EXPECT_TRUE(vm.pairingURI().contains("10.0.1.24")) << vm.pairingURI().toStdString();
    ASSERT_EQ(vm.accountSyncedDevices().size(), 1u);
    EXPECT_EQ(vm.accountSyncedDevices()[0].platform, "Linux");
    EXPECT_EQ(vm.accountSyncedDevices()[0].pylonID, "11111111-2222-4333-8444-555555555555");
    EXPECT_TRUE(vm.permissionManager().items().empty());
    EXPECT_FALSE(vm.showPermissionsGuide());

    ASSERT_EQ(vm.sessions().size(), 8u);
    EXPECT_EQ(vm.sessions()[0].id, "sess-reconnect-backoff");
    ASSERT_EQ(vm.playgroundMessages().size(), 3u);
    EXPECT_EQ(vm.playgroundMessages()[1].toolStatus, "done");
    ASSERT_EQ(vm.spaceRooms().size(), 2u);
    EXPECT_EQ(vm.spaceRooms()[0].messages.back().senderID, "git-diff");
    EXPECT_EQ(vm.selectedSpaceID(), "space-acme-api");
    ASSERT_EQ(vm.logs().size(), 2u);
    EXPECT_EQ(vm.logs()[0].source, "Server");

    // Times count back from the moment of the call.
    EXPECT_GE(vm.sessions()[0].updatedAt, before - 180s);
    EXPECT_LE(vm.sessions()[0].updatedAt, after - 180s);
    EXPECT_TRUE(vm.liveActiveRuns().empty());
    EXPECT_TRUE(config.mcpServers.empty());
    EXPECT_FALSE(config.mcpServerExpose.enabled);
    EXPECT_TRUE(config.mcpServerExpose.requireAuth);
    EXPECT_TRUE(config.mcpServerExpose.allowWriteTools);

    // The background refreshes keep the sample data.
    const auto matrix = vm.workspaceMatrix();
    const auto rooms = vm.spaceRooms();
    ASSERT_EQ(matrix.size(), 3u);
    vm.refreshWorkspaceMatrix();
    vm.reloadSpaces();
    settle();
    EXPECT_EQ(vm.workspaceMatrix(), matrix);
    EXPECT_EQ(vm.spaceRooms(), rooms);

    EXPECT_TRUE(t.network->calls().empty()) << "no server, advertisement, traversal or relay";
    EXPECT_EQ(fileText(configFile), storedBefore) << "the sample configuration is never stored";
    EXPECT_FALSE(QFileInfo::exists(appSettingsFile())) << "no permission probe stored its flag";
    // No mock secret reaches any file of the home (the configuration, the settings, the rooms).
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
        if (!entry.is_regular_file()) continue;
        const std::string text = fileText(entry.path());
        for (const char* secret : {"zrv_mock_51be07a3c9f2d846", "fake-entry-ticket", "pale-rotating-wick"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << entry.path();
    }
}

// The state with what may differ between two calls (times, random ids, the key) blanked out.
struct DemoState {
    ZervaConfig config;
    std::vector<PylonSession> sessions;
    std::vector<PylonMessage> chat;
    std::vector<SpaceRoom> rooms;
    std::vector<PylonLogEntry> logs;
    std::vector<SyncedDeviceRecord> devices;
    std::vector<ActiveRunSnapshot> runs;
    NATTraversalStatus nat;
    bool operator==(const DemoState&) const = default;
};

DemoState blanked(const ZervaViewModel& vm) {
    DemoState s{vm.config(),       vm.sessions(),  vm.playgroundMessages(), vm.spaceRooms(),
                vm.logs(),         vm.accountSyncedDevices(), vm.liveActiveRuns(), vm.natStatus()};
    s.config.e2eePrivateKeyBase64.clear();
    s.config.accountSync.lastSyncedAt.reset();
    for (ZervaMCPServerConfig& server : s.config.mcpServers) server.lastSyncedAt.reset();
    for (AgentProfile& agent : s.config.agents) {
        agent.lastCheckedAt.reset();
        agent.modelsRefreshedAt.reset();
    }
    for (PylonSession& session : s.sessions) {
        session.createdAt = session.updatedAt = {};
        for (PylonMessage& message : session.messages) {
            message.id.clear();
            message.createdAt = {};
        }
    }
    for (PylonMessage& message : s.chat) message.createdAt = {};
    for (SpaceRoom& room : s.rooms) {
        room.createdAt = room.updatedAt = {};
        for (SpaceMessage& message : room.messages) message.createdAt = {};
    }
    for (PylonLogEntry& entry : s.logs) {
        entry.id.clear();
        entry.timestamp = {};
    }
    for (SyncedDeviceRecord& device : s.devices) device.lastSeenAt = {};
    for (ActiveRunSnapshot& run : s.runs) run.startedAt = {};
    s.nat.updatedAt = {};
    return s;
}

TEST_F(DemoSnapshot, TwoCallsDifferOnlyInTimesIdsAndTheKey) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.bootstrapDemoSnapshot();
    const DemoState first = blanked(vm);
    const std::string firstKey = vm.config().e2eePrivateKeyBase64;
    const std::string firstMessageID = vm.sessions()[0].messages[0].id;
    std::this_thread::sleep_for(5ms);
    vm.bootstrapDemoSnapshot();
    EXPECT_TRUE(first == blanked(vm));
    EXPECT_NE(vm.config().e2eePrivateKeyBase64, firstKey) << "a fresh key per call";
    EXPECT_NE(vm.sessions()[0].messages[0].id, firstMessageID) << "fresh message ids";
    EXPECT_TRUE(Uuid::isValid(firstMessageID));
}

// Every item of that name in the visual tree (repeated rows are children of their repeater's parent).
void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& out) {
    if (item == nullptr) return;
    if (item->objectName() == name) out.append(item);
    for (QQuickItem* child : item->childItems()) collect(child, name, out);
}
QList<QQuickItem*> itemsNamed(QQuickItem* root, const QString& name) {
    QList<QQuickItem*> out;
    collect(root, name, out);
    return out;
}
QQuickItem* itemNamed(QQuickItem* root, const QString& name) {
    const QList<QQuickItem*> all = itemsNamed(root, name);
    return all.isEmpty() ? nullptr : all.first();
}
int visibleCount(QQuickItem* root, const QString& name) {
    const QList<QQuickItem*> all = itemsNamed(root, name);
    return static_cast<int>(std::count_if(all.begin(), all.end(), [](QQuickItem* i) { return i->isVisible(); }));
}

// The screenshot frame (root split view and page) over the demonstration state, in an offscreen window, with
// the engine prepared as the screenshot run prepares it.
class DemoPages : public DemoSnapshot {
protected:
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    QTemporaryDir settingsDir;
    QSettings settings{settingsDir.filePath("desktop.ini"), QSettings::IniFormat};
    test::FixedColorScheme system;
    ZervaAppearanceStore appearance{settings, system};
    std::shared_ptr<test::FakeUpdateService> updates = std::make_shared<test::FakeUpdateService>();
    QQmlEngine engine;

    void SetUp() override {
        DemoSnapshot::SetUp();
        vm.bootstrapDemoSnapshot();
        prepareDesktopEngine(engine, vm, appearance, std::make_shared<test::RecordingLinkOpener>());
    }
};

TEST_F(DemoPages, ShowTheSignedInUserTheChatTabAndTheAgents) {
    SidebarModel shell(&vm, updates, std::make_shared<test::ManualScheduler>());
    QQuickWindow window;
    window.resize(1160, 760);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Zerva/qml/shell/SnapshotFrame.qml")));
    std::unique_ptr<QObject> object(component.createWithInitialProperties(
        {{"vm", QVariant::fromValue<QObject*>(&vm)}, {"shell", QVariant::fromValue<QObject*>(&shell)}}));
    auto* frame = qobject_cast<QQuickItem*>(object.get());
    ASSERT_NE(frame, nullptr) << component.errorString().toStdString();
    frame->setParentItem(window.contentItem());
    frame->setSize(QSizeF(1160, 760));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Whatever the window starts (a hidden sheet's refresh, say) has time to come back and replace state.
    settle();

    EXPECT_EQ(itemNamed(frame, "accountManageSheet"), nullptr) << "a hidden sheet makes nothing";
    EXPECT_EQ(vm.config().pairingToken, "zrv_mock_51be07a3c9f2d846") << "the demonstration state stays";
    QQuickItem* cardTitle = itemNamed(frame, "accountCardTitle");
    ASSERT_NE(cardTitle, nullptr);
    EXPECT_EQ(cardTitle->property("text").toString(), "Deskuser");
    EXPECT_NE(itemNamed(frame, "tab-playground"), nullptr) << "the 对话 row";

    QQuickItem* overview = itemNamed(frame, "overviewPage");
    ASSERT_NE(overview, nullptr);
    EXPECT_EQ(visibleCount(overview, "serviceRow"), 8);
    EXPECT_EQ(visibleCount(overview, "servicesEmpty"), 0);

    vm.setSelectedTab(ZervaViewModel::rawValue(ZervaViewModel::SidebarTab::workspaces));
    settle(300ms);
    EXPECT_EQ(visibleCount(frame, "runElapsed"), 0) << "no turn runs in the demonstration";
    EXPECT_EQ(itemNamed(frame, "accountCardTitle")->property("text").toString(), "Deskuser");

    vm.setSelectedTab(ZervaViewModel::rawValue(ZervaViewModel::SidebarTab::playground));
    vm.setChatSubmode(ZervaViewModel::rawValue(ZervaViewModel::ChatSubmode::spaces));
    EXPECT_EQ(shell.page(), "spaces");
    object.reset();
}

// The review shots beside the screenshot set, drawn by its renderer at 1x, where thin lines show as they do
// in a window: the chat page idle, running and waiting on an approval; the sheets; the agents page's cards.
TEST_F(DemoPages, TheReviewShotsAreDrawnBesideTheTests) {
    const QDir out(QDir(QCoreApplication::applicationDirPath()).filePath("review"));
    ASSERT_TRUE(out.mkpath("."));
    SnapshotRenderer renderer(engine, &vm, &appearance, updates);
    const QUrl page(QStringLiteral("qrc:/Zerva/qml/shell/SnapshotFrame.qml"));
    const QUrl sheet(QStringLiteral("qrc:/Zerva/qml/shell/SheetSnapshot.qml"));
    const QUrl card(QStringLiteral("qrc:/Zerva/qml/pages/agents/AgentsCardSnapshot.qml"));
    // Each shot in its scheme, the app's appearance included (some sheets follow it, not their property); a
    // light shot is light on the whole and a dark one dark.
    const auto shot = [&](const QUrl& url, QVariantMap properties, QSize size, const QString& name) {
        const bool dark = properties.value("dark").toBool();
        appearance.setProperty("mode", dark ? "dark" : "light");
        properties.insert("vm", QVariant::fromValue<QObject*>(&vm));
        const QString path = out.filePath(name + ".png");
        EXPECT_TRUE(renderer.render(url, properties, size, 1.0, path, false)) << name.toStdString();
        const QImage image(path);
        EXPECT_EQ(image.size(), size) << name.toStdString();
        const int lightness =
            image.scaled(1, 1, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).pixelColor(0, 0).lightness();
        EXPECT_EQ(lightness > 128, !dark) << name.toStdString() << " has lightness " << lightness;
    };

    vm.setSelectedTab(ZervaViewModel::rawValue(ZervaViewModel::SidebarTab::playground));
    for (const char* state : {"idle", "running", "approval"})
        for (const bool dark : {false, true}) {
            vm.showPlaygroundDemoState(state);
            SidebarModel shell(&vm, updates, std::make_shared<test::ManualScheduler>());
            shot(page, {{"shell", QVariant::fromValue<QObject*>(&shell)}, {"dark", dark}}, QSize(1160, 760),
                 QStringLiteral("zerva_playground_%1_%2").arg(state, dark ? "dark" : "light"));
        }
    vm.showPlaygroundDemoState("");

    vm.applyDemoMCPState();
    const struct {
        const char* sheet;
        const char* stem;
        QSize size;
    } sheets[] = {{"AddAgentSheet", "zerva_add_agent", {600, 560}},
                  {"MCPManagerSheet", "zerva_mcp", {650, 590}},
                  {"PermissionsGuideSheet", "zerva_permissions", {620, 580}},
                  {"SetupWizardSheet", "zerva_setup", {720, 600}},
                  {"LogsSheet", "zerva_logs", {760, 520}}};
    for (const auto& each : sheets)
        for (const bool dark : {false, true})
            shot(sheet, {{"sheet", QString(each.sheet)}, {"dark", dark}}, each.size,
                 QStringLiteral("%1_%2").arg(each.stem, dark ? "dark" : "light"));

    vm.applyAgentsPageDemo();
    const struct {
        const char* card;
        const char* agent;
        int height;
    } cards[] = {{"header", "release-bot", 100},  {"behaviour", "pylon-agent", 400}, {"settings", "claude-code", 300},
                 {"targets", "codex", 230},       {"driver", "release-bot", 470},    {"connectivity", "codex", 130}};
    for (const auto& each : cards)
        for (const bool dark : {false, true})
            shot(card, {{"card", QString(each.card)}, {"agentID", QString(each.agent)}, {"dark", dark}},
                 QSize(760, each.height), QStringLiteral("zerva_agents_%1_%2").arg(each.card, dark ? "dark" : "light"));
}

} // namespace
} // namespace zerva
