// The overview page and the permissions guide offscreen over a real view model in a home of the test's own
// (recording network, no probe beyond the process): which items show, what they read, where clicks go; and
// their screenshots in light and dark, written to build/tests/app/ui-shots.
#include "app/qml/ZervaModule.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "app/viewmodel/ZervaPermissionManager.hpp"
#include "core/storage/ConfigStore.hpp"

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace zerva {
namespace {

// Depth-first search over the visual tree, so the first match in child order wins. A null root
// gives null, which lets a lookup be nested in another, as with the title inside menuToggleServer.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (root == nullptr) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

// Itself and every ancestor visible.
bool shown(QQuickItem* item) {
    // Null counts as not shown, so a false result stands both for a hidden item and for one that
    // no Loader has created.
    if (item == nullptr) return false;
    for (; item != nullptr; item = item->parentItem())
        if (!item->isVisible()) return false;
    return true;
}

// A missing item reads as an empty string, so a failed lookup shows up as a text mismatch instead
// of a null dereference.
QString textOf(QQuickItem* item) {
    return item ? item->property("text").toString() : QString();
}

AgentProfile agent(const std::string& id, AgentKind kind, bool enabled, bool detected) {
    AgentProfile profile(id, kind);
    profile.enabled = enabled;
    profile.detected = detected;
    profile.statusNote = "已就绪";
    return profile;
}

class OverviewPage : public test::ViewModelTest {
protected:
    // Members are destroyed in reverse order: the scene in root goes first, then the window and
    // the engine, and the view model last. The bindings and the image provider use the view model,
    // so it has to stay declared before them.
    test::TestViewModel t;
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QObject> root;

    void SetUp() override {
        ViewModelTest::SetUp();
        // The engine must be prepared and know the QR provider before load() creates the first
        // page. The engine takes ownership of the provider.
        prepareQmlEngine(engine);
        engine.addImageProvider(QStringLiteral("zervaqr"), t.vm->makeQRImageProvider());
        // The result of the store's update goes straight to setConfig, so the stored config and
        // the one the view model works with start out equal.
        t.vm->setConfig(t.vm->configStore()->update([](ZervaConfig& config) {
            // One agent is enabled and detected, one only detected, one neither. The strip then
            // counts claude as on and codex as waiting, while aider adds to neither number.
            config.agents = {agent("claude", AgentKind::claudeCode, true, true),
                             agent("codex", AgentKind::codex, false, true),
                             agent("aider", AgentKind::aider, false, false)};
            config.defaultAgentID = "claude";
            config.allowLANNoAuth = false;
        }));
    }

    // `file` over the paper background, in a window of `size` points.
    QQuickItem* load(const QString& file, bool dark, QSize size) {
        // The host declares vm as required, so it must be given at creation. The Loader passes vm
        // and dark on through setSource, which sets them before the page's bindings first run.
        QQmlComponent component(&engine);
        component.setData(QStringLiteral("import QtQuick\nimport Zerva\nItem {\n"
                                         "  required property var vm\n  property bool dark\n"
                                         "  ZervaPaperBackground { anchors.fill: parent }\n"
                                         "  Loader { id: loader; objectName: \"content\"; anchors.fill: parent }\n"
                                         "  Component.onCompleted: loader.setSource(\"qrc:/Zerva/qml/%1\","
                                         " { vm: vm, dark: dark })\n}\n")
                              .arg(file)
                              .toUtf8(),
                          QUrl("qrc:/test/Host.qml"));
        // The new scene is built before reset() deletes the previous one. Deleting the old root
        // also takes it out of the window, so a test can load a light and then a dark page and
        // find() sees just the latest.
        root.reset(component.createWithInitialProperties(
            {{"vm", QVariant::fromValue<QObject*>(t.vm.get())}, {"dark", dark}}));
        if (!root) {
            ADD_FAILURE() << component.errorString().toStdString();
            return nullptr;
        }
        auto* item = qobject_cast<QQuickItem*>(root.get());
        window.resize(size);
        item->setSize(size);
        // This sets the visual parent only; root still owns the item.
        item->setParentItem(window.contentItem());
        window.show();
        // Clicks and screenshots need a window that is really exposed, so load() does not return
        // before that or the timeout.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        return item;
    }
    QQuickItem* find(const QString& name) { return findItem(window.contentItem(), name); }
    void click(const QString& name) {
        QQuickItem* item = find(name);
        // A failed ASSERT leaves click() but not the calling test, which goes on with its next
        // line.
        ASSERT_TRUE(shown(item)) << name.toStdString();
        // The click goes through the window at the item's centre, so an item lying on top would
        // receive it instead, as it would for a user.
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    void shoot(const QString& name) {
        // Pending events are handled first so that the image shows the state the test has just
        // set. A later shot of the same name replaces the earlier file.
        QCoreApplication::processEvents();
        const QString folder = QStringLiteral(QT_TESTCASE_BUILDDIR "/ui-shots");
        QDir().mkpath(folder);
        const QImage image = window.grabWindow();
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(folder + "/" + name + ".png"));
    }
};

TEST_F(OverviewPage, ShowsTheGatewayTheAttentionStripAndTheCardsAndActsThroughTheViewModel) {
    ASSERT_NE(load("pages/OverviewPage.qml", false, {900, 980}), nullptr);
    // Stopped: the start button, and the local network waits for a gateway to probe.
    EXPECT_TRUE(shown(find("startServerButton")));
    // A missing permission takes the strip over: codex could already be enabled, yet neither the
    // service counts nor the enable-all button show until the permission is settled.
    EXPECT_EQ(textOf(find("attentionText")), "1 项系统权限待授权");
    EXPECT_TRUE(shown(find("checkPermissionsButton")));
    EXPECT_FALSE(shown(find("enableAllButton")));
    // Running, with a probe that never answers: still waiting until the user confirms.
    t.vm->setIsServerRunning(true);
    EXPECT_FALSE(shown(find("startServerButton")));
    EXPECT_TRUE(shown(find("checkPermissionsButton")));
    t.vm->permissionManager().confirmLocalNetworkGranted();
    // Nothing missing: one agent ready and one to set up.
    EXPECT_EQ(textOf(find("attentionText")), "已开启 1 项服务，1 项待配置");
    EXPECT_TRUE(shown(find("enableAllButton")));
    EXPECT_FALSE(shown(find("checkPermissionsButton")));
    EXPECT_TRUE(shown(find("pairingQR")));
    EXPECT_EQ(textOf(find("tokenText")), QString::fromStdString(t.vm->config().pairingToken));
    EXPECT_EQ(textOf(find("discoveryText")), "扫码或局域网发现");
    EXPECT_FALSE(shown(find("networkDetails")));
    EXPECT_TRUE(shown(find("servicesCard")));
    EXPECT_TRUE(shown(find("safetyCard")));
    shoot("overview_attention_light");

    click("enableAllButton");
    // Index 1 is codex, the one detected agent that was off. Once it is on, nothing is ready or
    // waiting, so the whole strip goes away.
    EXPECT_TRUE(t.vm->config().agents[1].enabled);
    EXPECT_EQ(t.vm->setupStatusBanner(), "已一键接通 1 项已就绪服务，手机端 PYLON 刷新即可使用。");
    EXPECT_FALSE(shown(find("attentionStrip"))) << "nothing left to do";

    click("menuButton");
    EXPECT_TRUE(shown(find("pageMenu")));
    // The title is looked up inside the entry because menuItemTitle alone would find the first
    // entry's title.
    EXPECT_EQ(textOf(findItem(find("menuToggleServer"), "menuItemTitle")), "暂停本机服务");
    click("menuNetwork");
    EXPECT_FALSE(shown(find("pageMenu")));
    EXPECT_TRUE(shown(find("networkDetails")));
    // Choosing an entry closed the menu, so it has to be opened again to reach the port.
    click("menuButton");
    click("menuPort");
    EXPECT_TRUE(shown(find("portPopover")));
    click("portCancel");
    EXPECT_FALSE(shown(find("portPopover")));

    click("lanTrustSwitch");
    // The switch has to reach the config itself. The token row follows from there: the token gives
    // way to a note and its copy button disappears.
    EXPECT_TRUE(t.vm->config().allowLANNoAuth);
    EXPECT_EQ(textOf(find("tokenText")), "局域网内免密直连");
    EXPECT_FALSE(shown(find("copyTokenButton")));
}

TEST_F(OverviewPage, ScreenshotsInLightAndDark) {
    t.vm->setIsServerRunning(true);
    t.vm->setActiveWSConnections(1);
    for (const bool dark : {false, true}) {
        ASSERT_NE(load("pages/OverviewPage.qml", dark, {900, 980}), nullptr);
        EXPECT_TRUE(shown(find("pairingQR")));
        shoot(dark ? "overview_dark" : "overview_light");
    }
}

TEST_F(OverviewPage, GuideListsTheRowsAndClosesWithDone) {
    t.vm->setIsServerRunning(true);
    t.vm->setPermissionPromptReason("工作区位于不可读目录，需要授权后才能添加。");
    // The state a sandbox gives: the mDNS daemon refused and one folder unreadable.
    PermissionItem network;
    network.kind = PermissionKind::localNetwork;
    network.title = "本地网络权限";
    network.whyNeeded = "手机 PYLON 通过局域网 mDNS 广播发现本机 Zerva 网关。";
    network.detailNote = "系统拦截了局域网广播或连接（错误码 1），请检查 avahi-daemon、防火墙或沙盒的网络权限。";
    network.state = PermissionState::missing;
    network.isRequired = true;
    network.canTriggerNativePrompt = true;
    network.triggerButtonTitle = "重新探测局域网";
    for (const bool dark : {false, true}) {
        // The guide asks for a refresh when it appears; the injected rows are set after that.
        ASSERT_NE(load("sheets/PermissionsGuideSheet.qml", dark, {620, 580}), nullptr);
        // A copy of the rows is changed and set back whole: row 0 becomes the refused network, row
        // 1 keeps what the refresh found. The size is asserted first because items[0] would be
        // undefined on an empty vector.
        std::vector<PermissionItem> items = t.vm->permissionManager().items();
        ASSERT_EQ(items.size(), 2u);
        items[0] = network;
        t.vm->permissionManager().setItems(items);
        QCoreApplication::processEvents();
        // The injected network row is the one counted here; the folder row is listed but does not
        // add to the pill.
        EXPECT_EQ(textOf(find("guidePill")), "1 项待确认");
        EXPECT_TRUE(shown(find("requestAllButton")));
        EXPECT_TRUE(shown(find("reasonBanner")));
        EXPECT_TRUE(shown(find("permissionRow_localNetwork")));
        EXPECT_TRUE(shown(find("permissionRow_filesAndFolders")));
        EXPECT_EQ(textOf(find("signingSummary")), "Linux 构建（无需代码签名）");
        shoot(dark ? "permissions_guide_dark" : "permissions_guide_light");
    }
    // After the loop the window holds the dark guide, so that is the one closed. Done also clears
    // the reason set at the start, or the next opening would show it again.
    click("doneButton");
    EXPECT_TRUE(t.vm->permissionPromptReason().isEmpty());
}

} // namespace
} // namespace zerva
