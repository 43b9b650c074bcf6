/*
 * These tests drive the menu bar panel model and the app commands against a fake view model. A
 * test sets state on the fake, then reads the texts, ids and icon names derived from it. Actions
 * are checked from the other side, through the calls the fake records, the properties it ends up
 * with, and the callbacks for copying and opening the window. Time passes for the panel only when
 * a test advances the manual scheduler.
 */
#include "app/presenters/AppCommands.hpp"
#include "app/presenters/MenuBarModel.hpp"
#include "app/services/TrayController.hpp"
#include "app/support/AppTest.hpp"
#include "app/support/FakeViewModel.hpp"
#include "app/support/ManualScheduler.hpp"

namespace zerva {
namespace {

class MenuBar : public test::AppTest {
protected:
    test::FakeViewModel vm;
    std::shared_ptr<test::ManualScheduler> scheduler = std::make_shared<test::ManualScheduler>();
    QStringList copied;
    int windowOpened = 0;
    // Declared last because its initializer uses the members above, which must be built before it
    // and outlive it.
    MenuBarModel panel{
        &vm, {[this](const QString& text) { copied << text; }, [this] { ++windowOpened; }, [] {}}, scheduler};

    QStringList shownIds() const {
        QStringList out;
        for (const QVariant& a : panel.agents())
            out << a.toMap().value("id").toString();
        return out;
    }
};

TEST_F(MenuBar, ShowsTheFirstSixEnabledOrDetectedAgentsAndCountsAllEnabled) {
    // The first digit is enabled, the second detected. x has neither and takes no slot, so f is
    // the sixth shown; g, h and i fall past the limit yet make up the count of 3.
    vm.setAgents({"a:0:1", "b:0:1", "x:0:0", "c:0:1", "d:0:1", "e:0:1", "f:0:1", "g:1:1", "h:1:0", "i:1:1"});
    EXPECT_EQ(shownIds(), (QStringList{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(panel.enabledText(), "3 已开启");

    vm.setAgents({"x:0:0"});
    EXPECT_TRUE(panel.agents().isEmpty());
    EXPECT_EQ(panel.enabledText(), "0 已开启");
}

TEST_F(MenuBar, LiveStripCountsRunsAndRoomAgents) {
    vm.setLiveRuns(0, 0);
    EXPECT_EQ(panel.liveWork(), 0);
    vm.setLiveRuns(1, 2);
    EXPECT_EQ(panel.liveWork(), 3);
    EXPECT_EQ(panel.liveText(), "3 个远程任务进行中");
    panel.emergencyStop();
    EXPECT_EQ(vm.calls, QStringList{"emergencyStopAll()"});
}

TEST_F(MenuBar, TrayIconFollowsLiveWorkThenTheGateway) {
    struct Case {
        int runs;
        int roomAgents;
        bool running;
        QString icon;
    };
    // The first two rows differ in the gateway state but share an icon: live work of either kind
    // outranks the gateway, which decides only when both counts are 0.
    const Case cases[] = {
        {1, 0, false, "bolt.horizontal.circle.fill"},
        {0, 1, true, "bolt.horizontal.circle.fill"},
        {0, 0, true, "point.3.connected.trianglepath.dotted"},
        {0, 0, false, "point.3.filled.connected.trianglepath.dotted"},
    };
    QList<QImage> images;
    for (const Case& c : cases) {
        vm.setLiveRuns(c.runs, c.roomAgents);
        vm.setProperty("isServerRunning", c.running);
        EXPECT_EQ(panel.trayIconName(), c.icon);
        images << TrayController::iconFor(panel.trayIconName()).pixmap(22, 22).toImage();
    }
    // Compares rendered pixels, so two different names that drew the same picture would fail here.
    EXPECT_EQ(images[0], images[1]);
    EXPECT_NE(images[1], images[2]);
    EXPECT_NE(images[2], images[3]);
}

TEST_F(MenuBar, CopiedNoticeEndsOnePointFiveSecondsAfterTheFirstCopy) {
    vm.setConfig("port", 18787);
    panel.copyLink();
    EXPECT_EQ(copied, QStringList{vm.pairingURI()});
    EXPECT_EQ(panel.copyTitle(), "已复制配对链接");
    EXPECT_EQ(panel.copyIcon(), "checkmark");
    scheduler->advance(1000);
    panel.copyLink();
    // 1000 + 499 = 1499 ms after the first copy the notice still stands; one more millisecond ends
    // it. The second copy writes the link again but does not restart the 1500 ms.
    scheduler->advance(499);
    EXPECT_EQ(panel.copyTitle(), "已复制配对链接");
    scheduler->advance(1);
    EXPECT_EQ(panel.copyTitle(), "复制配对链接");
    EXPECT_EQ(panel.copyIcon(), "link");
    EXPECT_EQ(copied.size(), 2);
}

TEST_F(MenuBar, GatewaySwitchTogglesOnlyOnAChange) {
    panel.setServerSwitch(false);
    EXPECT_TRUE(vm.calls.isEmpty());
    panel.setServerSwitch(true);
    EXPECT_EQ(vm.calls, QStringList{"toggleServer()"});
    EXPECT_TRUE(panel.serverRunning());
    // The gateway already runs after the first toggle, so asking for the same state must not
    // toggle it back off.
    panel.setServerSwitch(true);
    EXPECT_EQ(vm.count("toggleServer()"), 1);
}

TEST_F(MenuBar, RescanWhileScanningStartsAnotherAndKeepsTheTitle) {
    vm.setProperty("isScanning", true);
    EXPECT_EQ(panel.rescanTitle(), "正在扫描…");
    panel.rescan();
    panel.rescan();
    EXPECT_EQ(vm.count("rescanLocalAgents(false)"), 2);
    EXPECT_EQ(panel.rescanTitle(), "正在扫描…");
    vm.setProperty("isScanning", false);
    EXPECT_EQ(panel.rescanTitle(), "重新扫描本机 Agents");
}

TEST_F(MenuBar, PairingRowSelectsTheOverviewAndOpensTheWindow) {
    vm.setProperty("selectedTab", "Agents");
    panel.showPairing();
    EXPECT_EQ(vm.property("selectedTab").toString(), "总览");
    EXPECT_EQ(windowOpened, 1);
    panel.setAgentEnabled("codex", true);
    // The whole list is compared, so showPairing changed the tab without a recorded call.
    EXPECT_EQ(vm.calls, QStringList{"setAgentEnabled(codex,true)"});
}

using Commands = test::AppTest;

TEST_F(Commands, NewChatExistsOnlyWithTheChatFlagAndOpensADirectChat) {
    test::FakeViewModel vm;
    QStringList copied;
    AppCommands commands(&vm, [&](const QString& text) { copied << text; });
    // Without the flag the command itself does nothing, even when invoked directly.
    commands.newChat();
    EXPECT_TRUE(vm.calls.isEmpty());
    EXPECT_FALSE(commands.newChatAvailable());

    vm.setConfig("enableBuiltInAgentAndChatUI", true);
    EXPECT_TRUE(commands.newChatAvailable());
    vm.setProperty("chatSubmode", "空间");
    commands.newChat();
    EXPECT_EQ(vm.property("selectedTab").toString(), "对话");
    EXPECT_EQ(vm.property("chatSubmode").toString(), "单聊");
    EXPECT_EQ(vm.calls, QStringList{"startNewPlaygroundSession()"});

    commands.showLogs();
    EXPECT_TRUE(vm.property("showLogsSheet").toBool());
    commands.copyPairingLink();
    EXPECT_EQ(copied, QStringList{vm.pairingURI()});
}

} // namespace
} // namespace zerva
